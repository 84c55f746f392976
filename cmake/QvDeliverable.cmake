# A deliverable: a shared library or a program made of areas, with only the names of its export
# file visible.
# qv_deliverable(<target> SHARED|PROGRAM SOURCES <files>...
#                [WHOLE <areas>...]      linked in whole (every object of the archive)
#                [ARCHIVES <areas>...]   linked as plain archives: only the objects it uses
#                [LINK <targets or libraries>...]  linked as targets, with what they link
#                [AS_NEEDED <libraries>...]        last, recorded only where something is used
#                EXPORTS <file>          a version script (.map) or, for a program, a dynamic list
#                [UNDEFINED <symbols>...]  taken from the archives even though nothing calls them
#                [INCLUDES <directories>...] system headers of its own sources
#                [OUTPUT_NAME <name>] [OUTPUT_DIRECTORY <directory>]
#                [ALIASES <names>...])   hard links beside the program
# WHOLE and ARCHIVES name the areas' archive files, not the targets, so that nothing the areas
# link comes along. A shared library binds its own symbols inside it (-Bsymbolic) and, outside
# the sanitizer builds, leaves nothing undefined.
function(qv_deliverable target kind)
  cmake_parse_arguments(ARG "" "EXPORTS;OUTPUT_NAME;OUTPUT_DIRECTORY"
                        "SOURCES;WHOLE;ARCHIVES;LINK;AS_NEEDED;UNDEFINED;INCLUDES;ALIASES" ${ARGN})
  if(NOT ARG_EXPORTS)
    message(FATAL_ERROR "qv_deliverable(${target}): EXPORTS is required")
  endif()
  get_filename_component(exports "${ARG_EXPORTS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(kind STREQUAL "SHARED")
    add_library(${target} SHARED ${ARG_SOURCES})
    set(output_property LIBRARY_OUTPUT_DIRECTORY)
  elseif(kind STREQUAL "PROGRAM")
    add_executable(${target} ${ARG_SOURCES})
    set(output_property RUNTIME_OUTPUT_DIRECTORY)
  else()
    message(FATAL_ERROR "qv_deliverable(${target}): SHARED or PROGRAM, not ${kind}")
  endif()
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/src" "${CMAKE_SOURCE_DIR}/include")
  if(ARG_INCLUDES)
    target_include_directories(${target} SYSTEM PRIVATE ${ARG_INCLUDES})
  endif()
  set(whole)
  set(archives)
  foreach(group whole archives)
    string(TOUPPER "${group}" keyword)
    foreach(area ${ARG_${keyword}})
      get_target_property(area_type ${area} TYPE)
      if(area_type STREQUAL "STATIC_LIBRARY")
        list(APPEND ${group} "$<TARGET_FILE:${area}>")
        add_dependencies(${target} ${area})
      endif()
    endforeach()
  endforeach()
  if(whole)
    set(whole -Wl,--whole-archive ${whole} -Wl,--no-whole-archive)
  endif()
  if(ARG_AS_NEEDED)
    set(ARG_AS_NEEDED -Wl,--as-needed ${ARG_AS_NEEDED})
  endif()
  target_link_libraries(${target} PRIVATE ${whole} ${archives} ${ARG_LINK} ${ARG_AS_NEEDED})
  if(kind STREQUAL "SHARED")
    target_link_options(${target} PRIVATE "-Wl,--version-script=${exports}" -Wl,-Bsymbolic)
  else()
    # GNU ld refuses an empty dynamic list; a program that exports nothing gets none.
    file(READ "${exports}" exports_text)
    if(exports_text MATCHES "[A-Za-z_][A-Za-z0-9_]*[ \t]*;")
      target_link_options(${target} PRIVATE "-Wl,--dynamic-list=${exports}")
    endif()
  endif()
  foreach(symbol ${ARG_UNDEFINED})
    target_link_options(${target} PRIVATE "-Wl,--undefined=${symbol}")
  endforeach()
  if(kind STREQUAL "SHARED")
    target_link_options(${target} PRIVATE "$<$<NOT:$<CONFIG:Asan,Tsan>>:-Wl,--no-undefined>")
  endif()
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE CXX LINK_DEPENDS "${exports}")
  if(ARG_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME "${ARG_OUTPUT_NAME}")
  endif()
  if(ARG_OUTPUT_DIRECTORY)
    set_target_properties(${target} PROPERTIES ${output_property} "${ARG_OUTPUT_DIRECTORY}")
  endif()
  foreach(alias ${ARG_ALIASES})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND "${CMAKE_COMMAND}" -E rm -f "$<TARGET_FILE_DIR:${target}>/${alias}"
      COMMAND "${CMAKE_COMMAND}" -E create_hardlink "$<TARGET_FILE:${target}>" "$<TARGET_FILE_DIR:${target}>/${alias}"
      VERBATIM)
  endforeach()
endfunction()
