# The library's folders as build targets, one per folder of src/, so that
# the layering of src/floors.txt is a fact of the build: an include that
# runs up a floor, or across to the folder beside one's own, is a
# "No such file" error of the compiler.
#
# Each folder F gets a directory of the build tree, floors/F/, holding a
# link to src/F and to every folder on a floor below it, and nothing else.
# F's target compiles with floors/F/ (and include/, the exported headers)
# as its only way into src/, and links the targets of the floors below it.
#
# xant_floor_list() reads the floors; xant_add_floor_objects(prefix ...)
# makes the object targets prefix_<folder> of one build of the library.

# XANT_FLOORS: every folder, lowest first; XANT_FLOOR_LEVEL_<folder>: its
# floor's number (folders beside each other share one).
function(xant_floor_list)
  file(STRINGS ${PROJECT_SOURCE_DIR}/src/floors.txt lines REGEX "^[^#]")
  set(level 0)
  set(folders "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "[ \t]+" ";" names "${line}")
    foreach(name IN LISTS names)
      if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${name})
        message(FATAL_ERROR "src/floors.txt names ${name}, which is no folder of src/")
      endif()
      list(APPEND folders ${name})
      set(XANT_FLOOR_LEVEL_${name} ${level} PARENT_SCOPE)
    endforeach()
    math(EXPR level "${level} + 1")
  endforeach()
  # A folder that no floor names would be built by nobody.
  file(GLOB entries RELATIVE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/src/*)
  foreach(entry IN LISTS entries)
    if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${entry} AND NOT entry IN_LIST folders)
      message(FATAL_ERROR "src/${entry}/ is on no floor of src/floors.txt")
    endif()
  endforeach()
  set(XANT_FLOORS ${folders} PARENT_SCOPE)
endfunction()

xant_floor_list()

# XANT_FLOOR_BELOW_<folder>: the folders on the floors below it; and its
# include directory, floors/<folder>/, made here.
foreach(folder IN LISTS XANT_FLOORS)
  set(below "")
  foreach(other IN LISTS XANT_FLOORS)
    if(XANT_FLOOR_LEVEL_${other} LESS XANT_FLOOR_LEVEL_${folder})
      list(APPEND below ${other})
    endif()
  endforeach()
  set(XANT_FLOOR_BELOW_${folder} ${below})
  set(dir ${PROJECT_BINARY_DIR}/floors/${folder})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  foreach(visible IN LISTS folder below)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${visible} ${dir}/${visible} SYMBOLIC)
  endforeach()
endforeach()

# The include directory of a folder's sources (and of a check that poses as
# one of them).
function(xant_floor_includes target folder)
  target_include_directories(${target} PRIVATE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/floors/${folder}>)
endfunction()

# One object target per folder but those named in EXCLUDE (built elsewhere),
# prefix_<folder>, each linking the targets of the floors below it; the
# list of their objects in ${prefix}_FLOOR_OBJECTS and of the targets in
# ${prefix}_FLOOR_TARGETS (in the caller's scope). Options and definitions
# the caller adds per target.
function(xant_add_floor_objects prefix)
  cmake_parse_arguments(arg "" "" "EXCLUDE" ${ARGN})
  set(objects "")
  set(targets "")
  foreach(folder IN LISTS XANT_FLOORS)
    if(folder IN_LIST arg_EXCLUDE)
      continue()
    endif()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp)
    if(NOT sources)
      continue()
    endif()
    set(target ${prefix}_${folder})
    add_library(${target} OBJECT ${sources})
    xant_floor_includes(${target} ${folder})
    foreach(lower IN LISTS XANT_FLOOR_BELOW_${folder})
      if(TARGET ${prefix}_${lower})
        target_link_libraries(${target} PRIVATE ${prefix}_${lower})
      endif()
    endforeach()
    list(APPEND objects $<TARGET_OBJECTS:${target}>)
    list(APPEND targets ${target})
  endforeach()
  set(${prefix}_FLOOR_OBJECTS ${objects} PARENT_SCOPE)
  set(${prefix}_FLOOR_TARGETS ${targets} PARENT_SCOPE)
endfunction()
