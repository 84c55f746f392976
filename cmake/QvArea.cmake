# An area marked UNITY compiles as one unity source (QV_UNITY_BUILD_BATCH files to a source, 0
# for the whole area): its headers are parsed once instead of once a file, which cuts its compile
# to a sixth or less (a cold clang build of every area: 394 CPU seconds file by file, 61 as whole
# areas). The bootstrap, the launcher and the Apache modules take a few objects from some areas'
# archives (their configuration classes, mostly): those files, named after SINGLE, stay objects of
# their own, since taking one file of a unity source would bring the whole area into those
# libraries (BootstrapEntriesTest's lean-library case fails when that happens). The web-server
# area, most of which the Apache modules take, and the foundation areas, which every library takes
# from in part, compile file by file. The files of an area keep their own names distinct.
# -DQV_UNITY_BUILD=OFF compiles file by file, for quicker rebuilds while editing one area.
option(QV_UNITY_BUILD "Compile the areas marked UNITY as unity sources" ON)
set(QV_UNITY_BUILD_BATCH 0 CACHE STRING "Source files per unity source, 0 for the whole area")

# One static library per area of src/ (without the bootstrap entries, QV_BOOTSTRAP_ENTRIES),
# linked into the deliverables and the tests. Called from the area's own CMakeLists.txt, since
# the SINGLE files' properties hold in the directory that makes the target.
# qv_area(<target> <directory under src> [UNITY [SINGLE <files under dir>...]] [DEPENDS <targets>...]
#         [EXCLUDE <directories under src>...])
function(qv_area target dir)
  cmake_parse_arguments(ARG "UNITY" "" "DEPENDS;EXCLUDE;SINGLE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       "${CMAKE_SOURCE_DIR}/src/${dir}/*.cpp" "${CMAKE_SOURCE_DIR}/src/${dir}/*.c")
  list(REMOVE_ITEM sources ${QV_BOOTSTRAP_ENTRIES})
  foreach(excluded ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/src/${excluded}/")
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${target} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${target} ${scope} "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/include")
  target_link_libraries(${target} ${scope} ${ARG_DEPENDS})
  if(sources AND ARG_UNITY AND QV_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BUILD_BATCH})
    list(TRANSFORM ARG_SINGLE PREPEND "${CMAKE_SOURCE_DIR}/src/${dir}/")
    set_source_files_properties(${ARG_SINGLE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()
