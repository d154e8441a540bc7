// ClusterHost: what the cluster (etcd) back end asks of the system: the
// cluster-wide name of a file, the name of this machine, and the contents of
// a small secret file (the etcd password).
//
// A file's cluster-wide name is the file system's id as statfs(2) reports it
// (f_fsid, with f_type beside it) and the inode number. Local disk file
// systems (ext4, XFS, Btrfs) derive f_fsid from the UUID in their
// superblock, and clustered ones on a shared disk (GFS2, OCFS2) and CephFS
// give the file system's own id, so every machine that mounts one file
// system sees the same id, and the inode number names one file in it: two
// machines name one file alike with no table kept anywhere. The device
// number (st_dev) would not do: it is handed out by each machine's kernel.
// A file system that reports no id (f_fsid 0: NFS clients, some pseudo file
// systems) falls back to the device number, which is sound on one machine
// only; an operator of such a cluster names the file system in the
// preferences instead (EtcdConfig::fileSystemName).
//
// Concurrency: every function is safe to call from any thread.
#ifndef XANT_HOST_CLUSTERHOST_H_
#define XANT_HOST_CLUSTERHOST_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

struct ClusterFileName {
  std::string fileSystem;  // "fs<f_type hex>-<f_fsid hex>", or "dev<st_dev hex>"
  uint64_t inode = 0;
  bool fromDevice = false;  // true: no file system id; the name is this machine's only
};

// The name of the file at path (followed through symbolic links), or of the
// open descriptor fd. False (with errno's text in *error) when it cannot be
// asked.
bool ClusterNameOfPath(const std::string& path, ClusterFileName* out, std::string* error);
bool ClusterNameOfDescriptor(int fd, ClusterFileName* out, std::string* error);

// This machine's host name; "localhost" when none is set.
std::string MachineName();

// The whole of a file of at most maxBytes (certificates and keys for TLS).
// False when it cannot be read or is larger.
bool ReadSmallFile(const std::string& path, size_t maxBytes, std::string* out, std::string* error);
// The first line of a file of at most 4 KiB, without its line end: how the
// etcd password is handed over (the preferences name the file, never hold
// the password). False when the file cannot be read or is larger, or when
// its mode gives its group or others any access (a file that others may
// read, or replace, is no secret: refused, as ssh refuses such a key).
bool ReadSecretFile(const std::string& path, std::string* out, std::string* error);

}  // namespace host

#endif  // XANT_HOST_CLUSTERHOST_H_
