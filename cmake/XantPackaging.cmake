# The Debian packages, made by CPack's DEB generator from the install parts
# (components) of the build:
#
#   Package          Part  Holds
#   libxantnlm1      lib   libxantnlm.so.1 and its full-version name
#   libxantnlm-dev   dev   headers, libxantnlm.so, xantnlm.pc, the CMake
#                          package, libxantnlm(3), the example's source
#   xantnlm-tools    tool  xantctl, xantctl(1), its bash completion
#   xantnlm-etcd     etcd  libxantnlm-etcd.so in LIBDIR/xantnlm/, the etcd
#                          back end that libxantnlm.so loads when the
#                          preferences ask for it (only in builds with gRPC)
#
# `make deb` configures a build of its own with the prefix /usr (so that
# GNUInstallDirs picks Debian's multiarch library folder) and runs cpack in
# it; any build tree can make the packages with `cpack -G DEB`.
#
# Dependencies: those on other packages' shared libraries (libplist,
# libstdc++, libc; gRPC and protobuf for xantnlm-etcd alone) come from
# dpkg-shlibdeps; those between the packages are written here, at exactly
# this version, since -dev, the tool and the module are built against this
# very library (the module hands the library C++ objects of this build).

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "xantnlm")
set(CPACK_PACKAGE_VENDOR "xantnlm")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Shared open deny-modes and byte-range locks across processes")
set(CPACK_PACKAGE_CONTACT "xantnlm maintainers <xantnlm@localhost>" CACHE STRING
    "Maintainer field of the Debian packages")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# The output lands in the build folder: packages/ keeps it apart from the
# tree's own files.
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tool)
if(TARGET xantnlm_etcd_module)
  list(APPEND CPACK_COMPONENTS_ALL etcd)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps must find libxantnlm.so.1, which is in no installed
# package, when it looks at xantctl: in the build folder, where it is made.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}")
# The library package says which package provides libxantnlm.so.1, for
# dpkg-shlibdeps of the programs that others build against it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(xant_exact_lib "libxantnlm${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}-1)")

set(CPACK_COMPONENT_LIB_DISPLAY_NAME "shared library")
set(CPACK_COMPONENT_LIB_DESCRIPTION
    "Cross-process open deny-modes and byte-range locks kept in one memory-mapped database \
file; the records of processes that die are recognised by pid and cleaned up.")
set(CPACK_DEBIAN_LIB_PACKAGE_NAME "libxantnlm${PROJECT_VERSION_MAJOR}")
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)

set(CPACK_COMPONENT_DEV_DISPLAY_NAME "development files")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Headers, pkg-config file, CMake package, the libxantnlm(3) manual and an example \
program for building against libxantnlm.")
set(CPACK_COMPONENT_DEV_DEPENDS lib)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME "libxantnlm-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${xant_exact_lib}")
# Headers only: nothing for dpkg-shlibdeps to look at.
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)

set(CPACK_COMPONENT_TOOL_DISPLAY_NAME "command-line tool")
set(CPACK_COMPONENT_TOOL_DESCRIPTION
    "xantctl: shows the locks and deny modes that the libxantnlm database holds, checks the \
file, and takes deny modes and locks from a shell.")
set(CPACK_COMPONENT_TOOL_DEPENDS lib)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME "xantnlm-tools")
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${xant_exact_lib}")

set(CPACK_COMPONENT_ETCD_DISPLAY_NAME "etcd back end")
set(CPACK_COMPONENT_ETCD_DESCRIPTION
    "The etcd back end of libxantnlm: the same deny modes and byte-range locks kept in an etcd \
cluster, so that file servers on several machines share them. Loaded by the library when the \
preferences say DB_Backend etcd.")
set(CPACK_COMPONENT_ETCD_DEPENDS lib)
set(CPACK_DEBIAN_ETCD_PACKAGE_NAME "xantnlm-etcd")
set(CPACK_DEBIAN_ETCD_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_ETCD_PACKAGE_DEPENDS "${xant_exact_lib}")

include(CPack)
