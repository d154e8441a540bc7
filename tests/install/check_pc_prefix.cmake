# Checks the prefix that xantnlm.pc computes from its own folder, for the
# library folders a configuration may have: lib/pkgconfig is two steps below
# the prefix, Debian's multiarch lib/x86_64-linux-gnu/pkgconfig three. For
# each, the real template is filled in, put where an installation would put
# it under a scratch root, and asked through pkg-config where the headers
# and the library are: they must lie under that root.
# Run as: cmake -DSOURCE_DIR=<tree> -DSCRATCH=<folder> -P check_pc_prefix.cmake
cmake_minimum_required(VERSION 3.16)
include(${SOURCE_DIR}/cmake/XantPkgConfigPrefix.cmake)
find_program(PKG_CONFIG pkg-config)
if(NOT PKG_CONFIG)
  message("pkg-config is missing")
  cmake_language(EXIT 77)
endif()

set(CMAKE_INSTALL_PREFIX /configured/prefix)
set(PROJECT_VERSION 0.0.0)
file(REMOVE_RECURSE ${SCRATCH})
set(failures "")

# Name | libdir | includedir | expected includedir ("ROOT" the scratch root)
set(cases
  "plain|lib|include|ROOT/include"
  "lib64|lib64|include|ROOT/include"
  "multiarch|lib/x86_64-linux-gnu|include|ROOT/include"
  "absolute_include|lib/x86_64-linux-gnu|/opt/headers|/opt/headers")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 libdir)
  list(GET fields 2 includedir)
  list(GET fields 3 expected_include)
  set(root ${SCRATCH}/${name})
  string(REPLACE "ROOT" "${root}" expected_include "${expected_include}")
  xant_pkgconfig_prefix(XANT_PC_PREFIX XANT_PC_LIBDIR XANT_PC_INCLUDEDIR "${libdir}"
                        "${includedir}")
  set(pc_dir ${root}/${libdir}/pkgconfig)
  configure_file(${SOURCE_DIR}/cmake/xantnlm.pc.in ${pc_dir}/xantnlm.pc @ONLY)
  foreach(variable includedir libdir)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${pc_dir} PKG_CONFIG_PATH=
              ${PKG_CONFIG} --variable=${variable} xantnlm
      OUTPUT_VARIABLE got OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
    if(variable STREQUAL "includedir")
      set(want "${expected_include}")
    else()
      set(want "${root}/${libdir}")
    endif()
    # pkg-config leaves the climb in the path (".../pkgconfig/../.."): compare
    # the folders it names, not the spelling.
    get_filename_component(got_real "${got}" ABSOLUTE)
    if(NOT result EQUAL 0 OR NOT got_real STREQUAL want)
      list(APPEND failures "${name}: ${variable} is '${got}' (${got_real}), not ${want}")
    endif()
  endforeach()
endforeach()

# Installed in /usr (the Debian packages), the file names the system folders
# as they are, so that pkg-config leaves them out as it does for every other
# library there: no -I at all, and -l alone.
set(CMAKE_INSTALL_PREFIX /usr)
set(root ${SCRATCH}/system)
xant_pkgconfig_prefix(XANT_PC_PREFIX XANT_PC_LIBDIR XANT_PC_INCLUDEDIR lib/x86_64-linux-gnu include)
configure_file(${SOURCE_DIR}/cmake/xantnlm.pc.in ${root}/pkgconfig/xantnlm.pc @ONLY)
foreach(query "--cflags|" "--libs|-lxantnlm" "--variable=includedir|/usr/include"
              "--variable=libdir|/usr/lib/x86_64-linux-gnu")
  string(REPLACE "|" ";" fields "${query}")
  list(GET fields 0 option)
  list(LENGTH fields count)
  set(want "")
  if(count GREATER 1)
    list(GET fields 1 want)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${root}/pkgconfig PKG_CONFIG_PATH=
            PKG_CONFIG_SYSTEM_INCLUDE_PATH=/usr/include
            PKG_CONFIG_SYSTEM_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu:/usr/lib:/lib
            ${PKG_CONFIG} ${option} xantnlm
    OUTPUT_VARIABLE got OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT got STREQUAL want)
    list(APPEND failures "system: pkg-config ${option} gives '${got}', not '${want}'")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n  " shown)
  message(FATAL_ERROR "xantnlm.pc points elsewhere:\n  ${shown}")
endif()
list(LENGTH cases count)
message(STATUS "${count} library folder layouts: xantnlm.pc finds its own prefix in each")
