# xant_pkgconfig_prefix(<prefix var> <libdir var> <includedir var>)
#
# The three values that xantnlm.pc.in needs for a pkg-config file that stays
# right wherever its installation is moved: the prefix written relative to
# the file's own folder, ${pcfiledir}, which pkg-config fills in at run time.
# The .pc file lies in LIBDIR/pkgconfig, so the climb back to the prefix has
# as many steps as that folder has: "../.." for lib/pkgconfig, "../../.." for
# Debian's multiarch lib/x86_64-linux-gnu/pkgconfig. It is counted here from
# CMAKE_INSTALL_LIBDIR as configured, never assumed.
#
# A LIBDIR or INCLUDEDIR given as an absolute path cannot move with the
# prefix; such a folder is written as it is.
#
# The system prefix /usr is the exception: an installation there (a Debian
# package) is never moved, and pkg-config leaves out the compiler's own
# folders (-I/usr/include, -L/usr/lib/<triplet>) only when the file names
# them as they are, so that prefix is written out: prefix=/usr.
#
# LIBDIR may be passed in (the tests call this with several) and defaults to
# CMAKE_INSTALL_LIBDIR; INCLUDEDIR defaults likewise.
function(xant_pkgconfig_prefix out_prefix out_libdir out_includedir)
  set(libdir "${CMAKE_INSTALL_LIBDIR}")
  set(includedir "${CMAKE_INSTALL_INCLUDEDIR}")
  if(ARGC GREATER 3)
    set(libdir "${ARGV3}")
  endif()
  if(ARGC GREATER 4)
    set(includedir "${ARGV4}")
  endif()
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND NOT IS_ABSOLUTE "${libdir}")
    set(prefix "/usr")
    set(pc_libdir "\${prefix}/${libdir}")
  elseif(IS_ABSOLUTE "${libdir}")
    # No relative way back from the file to the prefix: the configured one.
    set(prefix "${CMAKE_INSTALL_PREFIX}")
    set(pc_libdir "${libdir}")
  else()
    # Any absolute root serves for the count: only the steps between the
    # two folders matter.
    file(RELATIVE_PATH climb "/xant-root/${libdir}/pkgconfig" "/xant-root")
    string(REGEX REPLACE "/$" "" climb "${climb}")
    set(prefix "\${pcfiledir}/${climb}")
    set(pc_libdir "\${prefix}/${libdir}")
  endif()
  if(IS_ABSOLUTE "${includedir}")
    set(pc_includedir "${includedir}")
  else()
    set(pc_includedir "\${prefix}/${includedir}")
  endif()
  set(${out_prefix} "${prefix}" PARENT_SCOPE)
  set(${out_libdir} "${pc_libdir}" PARENT_SCOPE)
  set(${out_includedir} "${pc_includedir}" PARENT_SCOPE)
endfunction()
