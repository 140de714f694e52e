# The floors of src/: webmoat_floor(NAME [BELOW...]) makes the static library
# webmoat_NAME from src/NAME/*.cpp, linked to the floors it names. It compiles against
# a view of src/ (build/layering/NAME) that holds links to its own folder and to every
# floor reachable below it, and nothing else: an include of a folder above or beside it
# does not resolve. The views hold whole floors below, because a header of a lower
# floor may include the floors under it; the direct rule is checked by
# tests/layering/layering_check.py. webmoat_floors_from(FILE) calls it for each line of
# the floor table (cmake/floors.txt) but api's, in the table's order.
set(WEBMOAT_LAYERING_DIR ${CMAKE_BINARY_DIR}/layering)

function(webmoat_floor name)
  set(below ${ARGN})
  set(reach ${name})
  foreach(floor IN LISTS below)
    list(APPEND reach ${floor} ${WEBMOAT_FLOOR_REACH_${floor}})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set(WEBMOAT_FLOOR_REACH_${name} ${reach} CACHE INTERNAL "floors visible from src/${name}")

  set(view ${WEBMOAT_LAYERING_DIR}/${name})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(floor IN LISTS reach)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${floor} ${view}/${floor} SYMBOLIC)
  endforeach()

  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/(fault_point_(on|off)|network_bounds_(built_in|test)|feed_keys_(built_in|test))\\.cpp$")
  add_library(webmoat_${name} STATIC ${sources})
  target_compile_definitions(webmoat_${name} PRIVATE
    UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 WINVER=0x0601)
  # -g as everywhere else: the symbols go to webmoat.dll.debug, not into the DLL.
  target_compile_options(webmoat_${name} PRIVATE -g -Wall -Wextra -Wno-unused-parameter -Wno-cast-function-type)
  target_include_directories(webmoat_${name} PRIVATE ${view} ${WEBMOAT_GENERATED_DIR})
  foreach(floor IN LISTS below)
    target_link_libraries(webmoat_${name} PUBLIC webmoat_${floor})
  endforeach()
endfunction()

function(webmoat_floors_from table)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
  file(STRINGS ${table} lines REGEX "^[a-z]")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(GET fields 0 name)
    if(NOT name STREQUAL "api")
      webmoat_floor(${fields})
    endif()
  endforeach()
endfunction()
