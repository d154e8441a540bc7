// EventFD: a descriptor that one thread makes readable for another thread's
// poll(2) or epoll(7) loop, the host's own program included: how the
// library tells of an event without a call of its caller (the loss of the
// etcd back end's lease).
//
// It is an eventfd(2) counter, non-blocking and close-on-exec: Raise adds
// one, and the descriptor stays readable (POLLIN) until a read of 8 bytes
// takes the count back to 0. Raise never blocks.
//
// Concurrency: Raise may be called from any thread, at the same time as a
// poll or a read of the descriptor in another; Make and Close belong to the
// owner of the descriptor.
#ifndef XANT_HOST_EVENTFD_H_
#define XANT_HOST_EVENTFD_H_

namespace host {

// A new descriptor, not readable; -1 (errno says why) when none can be made.
int MakeEventFD() noexcept;
// Makes fd readable (or keeps it so).
void RaiseEventFD(int fd) noexcept;
void CloseEventFD(int fd) noexcept;

}  // namespace host

#endif  // XANT_HOST_EVENTFD_H_
