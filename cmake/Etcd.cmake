# The etcd back end (src/etcd/): a client of etcd's v3 gRPC protocol and the
# lock store on top of it. Built only where gRPC's C++ library, protoc and
# gRPC's code generator are all found; a machine without gRPC builds the rest
# as before, and XantInit refuses DB_Backend "etcd" there. The service
# definitions (src/etcd/proto/) are turned into C++ at build time.
#
# The back end's objects (xantnlm_etcd_objects) are compiled once and go
# into both archives beside the library's own (CMakeLists.txt), which then
# define XANT_ETCD; xantnlm_etcd carries what a program that includes the back
# end's headers needs (the generated headers, gRPC), and no objects.
#
# The shared library does not hold them: they make a module of their own,
# libxantnlm-etcd.so (xantnlm_etcd_module), which libxantnlm.so loads with
# dlopen at the first etcd start-up (src/etcd/EtcdModuleLoader.cpp, in
# xantnlm_etcd_loader), so that a program on the file back end loads neither
# gRPC nor protobuf, and libxantnlm1 does not depend on them. The module
# carries what it needs of the library's own code (session/, host/) from the archive, all of it local: it exports its two
# entry points and nothing else (cmake/xantnlm-etcd.map). It is installed in
# LIBDIR/xantnlm/, in its own package, xantnlm-etcd.
find_program(XANT_PROTOC protoc)
find_program(XANT_GRPC_CPP_PLUGIN grpc_cpp_plugin)
pkg_check_modules(XANT_GRPC QUIET IMPORTED_TARGET grpc++ protobuf)

set(xant_etcd_found OFF)
if(XANT_PROTOC AND XANT_GRPC_CPP_PLUGIN AND XANT_GRPC_FOUND)
  set(xant_etcd_found ON)
endif()
option(XANT_ETCD "Build the etcd back end (needs grpc++, protoc and grpc_cpp_plugin)"
       ${xant_etcd_found})
if(XANT_ETCD AND NOT xant_etcd_found)
  message(WARNING "XANT_ETCD is on, but grpc++, protoc or grpc_cpp_plugin is missing: "
                  "the etcd back end is not built")
  set(XANT_ETCD OFF)
endif()
# Used by bench/CMakeLists.txt right after it lists its sources: the etcd
# bench needs the etcd store, so it is its own program, built only here.
macro(xant_etcd_bench)
  list(FILTER XANT_BENCH_SOURCES EXCLUDE REGEX "/EtcdBench\\.cpp$")
  if(TARGET xantnlm_etcd)
    # It starts its own etcd member with the tests' helper, which needs
    # nothing of the test framework (the partition kit only for running a
    # member as another user).
    add_executable(xant_etcd_bench ${CMAKE_CURRENT_SOURCE_DIR}/EtcdBench.cpp
                   ${PROJECT_SOURCE_DIR}/tests/support/EtcdCluster.cpp
                   ${PROJECT_SOURCE_DIR}/tests/support/LoopbackPartition.cpp
                   ${PROJECT_SOURCE_DIR}/tests/support/FindProgram.cpp)
    target_include_directories(xant_etcd_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(xant_etcd_bench PRIVATE xantnlm_etcd xantnlm_archive benchmark::benchmark)
  endif()
endmacro()

if(NOT XANT_ETCD)
  return()
endif()

set(xant_proto_dir ${PROJECT_SOURCE_DIR}/src/etcd/proto)
set(xant_gen_dir ${PROJECT_BINARY_DIR}/etcd_gen)
file(MAKE_DIRECTORY ${xant_gen_dir})
set(xant_gen_sources
  ${xant_gen_dir}/kv.pb.cc
  ${xant_gen_dir}/rpc.pb.cc
  ${xant_gen_dir}/rpc.grpc.pb.cc)
add_custom_command(
  OUTPUT ${xant_gen_sources}
         ${xant_gen_dir}/kv.pb.h ${xant_gen_dir}/rpc.pb.h ${xant_gen_dir}/rpc.grpc.pb.h
  COMMAND ${XANT_PROTOC} -I ${xant_proto_dir} --cpp_out=${xant_gen_dir}
          --grpc_out=${xant_gen_dir} --plugin=protoc-gen-grpc=${XANT_GRPC_CPP_PLUGIN}
          ${xant_proto_dir}/kv.proto ${xant_proto_dir}/rpc.proto
  DEPENDS ${xant_proto_dir}/kv.proto ${xant_proto_dir}/rpc.proto
  COMMENT "Generating the etcd protocol's C++ code"
  VERBATIM)

# The generated headers and gRPC, for the back end's own sources, whose way
# into src/ is their floor's (cmake/Floors.cmake).
add_library(xantnlm_etcd_gen INTERFACE)
target_include_directories(xantnlm_etcd_gen SYSTEM INTERFACE ${xant_gen_dir})
target_link_libraries(xantnlm_etcd_gen INTERFACE PkgConfig::XANT_GRPC Threads::Threads)
target_compile_definitions(xantnlm_etcd_gen INTERFACE XANT_ETCD=1)
# The same with src/ whole, for the tests and benchmarks.
add_library(xantnlm_etcd INTERFACE)
target_include_directories(xantnlm_etcd INTERFACE
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(xantnlm_etcd INTERFACE xantnlm_etcd_gen)

file(GLOB XANT_ETCD_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/etcd/*.cpp)
# The module's entry points and the shared library's loader of the module
# are built into one place each, below.
list(FILTER XANT_ETCD_SOURCES EXCLUDE REGEX "/src/etcd/EtcdModule(Loader)?\\.cpp$")
add_library(xantnlm_etcd_objects OBJECT ${XANT_ETCD_SOURCES} ${xant_gen_sources})
# The generated code is compiled without the warnings asked of ours, and at
# -O1: it is only (de)serialisation, and it dominates the build otherwise.
set_source_files_properties(${xant_gen_sources} PROPERTIES COMPILE_OPTIONS "-w;-O1")
# The store reuses the library's pure conflict rules (session/), which come
# from the objects it is linked with.
target_link_libraries(xantnlm_etcd_objects PUBLIC xantnlm_etcd_gen)
xant_floor_includes(xantnlm_etcd_objects etcd)
target_compile_definitions(xantnlm_etcd_objects PRIVATE XANT_MAX_DB_SIZE=${XANT_MAX_DB_SIZE})


# libxantnlm-etcd.so: loaded by dlopen, so a MODULE (no soname, no link name);
# it lies beside libxantnlm.so in the build tree, where the loader looks first.
add_library(xantnlm_etcd_module MODULE ${PROJECT_SOURCE_DIR}/src/etcd/EtcdModule.cpp
            $<TARGET_OBJECTS:xantnlm_etcd_objects>)
set_target_properties(xantnlm_etcd_module PROPERTIES OUTPUT_NAME xantnlm-etcd PREFIX lib
                      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
target_link_libraries(xantnlm_etcd_module PRIVATE xantnlm_etcd_gen xantnlm_archive)
xant_floor_includes(xantnlm_etcd_module etcd)
target_link_options(xantnlm_etcd_module PRIVATE "LINKER:--no-undefined"
  "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/xantnlm-etcd.map")
set_property(TARGET xantnlm_etcd_module APPEND PROPERTY LINK_DEPENDS
             ${PROJECT_SOURCE_DIR}/cmake/xantnlm-etcd.map)
install(TARGETS xantnlm_etcd_module LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/xantnlm
        COMPONENT etcd)

# The shared library's way to the module. The installed folder is fixed
# here, never read from the environment (host/ModuleLoader.h says why).
add_library(xantnlm_etcd_loader OBJECT ${PROJECT_SOURCE_DIR}/src/etcd/EtcdModuleLoader.cpp)
xant_floor_includes(xantnlm_etcd_loader etcd)
target_compile_definitions(xantnlm_etcd_loader PRIVATE XANT_ETCD=1
  XANT_MAX_DB_SIZE=${XANT_MAX_DB_SIZE}
  XANT_ETCD_MODULE_DIR="${CMAKE_INSTALL_FULL_LIBDIR}/xantnlm")
