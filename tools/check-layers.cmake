# Checks that the object files of a static library form layers.
#
#   cmake -DNM=<nm> -DARCHIVE=<lib.a> -DLAYERS=<layers> -P check-layers.cmake
#
# LAYERS lists the layers from the bottom, separated by "|"; each layer is a
# blank-separated list of entries. An object file X.cpp.o (or X.o) belongs to
# the entry named X, else to the longest entry E for which X begins with
# "E_" (abuf_check.cpp belongs to the entry abuf).
#
# The object files' symbol tables (nm -A -P) say which file defines each
# global function and variable (nm types T, D, B, R) and which files use it
# (type U). Inline functions and templates (weak definitions, present in
# every file that uses them) are no dependence and are not looked at.
#
# It fails, naming the files and one symbol for each fault, when
#   - a file belongs to no layer;
#   - a file uses a file of a higher layer;
#   - files of one layer use each other in a circle;
#   - a file uses a symbol of the library's namespace "zv" that no file of
#     the archive defines (it would need something outside the library);
#   - nm finds no object files or no uses between them (the check would be
#     empty).
# Otherwise it prints one line with the counts and exits 0.
cmake_minimum_required(VERSION 3.25)

foreach(var NM ARCHIVE LAYERS)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "check-layers: -D${var}=... is missing")
  endif()
endforeach()

execute_process(COMMAND "${NM}" -A -P "${ARCHIVE}"
  OUTPUT_VARIABLE nm_out ERROR_VARIABLE nm_err RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "check-layers: ${NM} -A -P ${ARCHIVE} failed (${nm_rc}): ${nm_err}")
endif()

find_program(CXXFILT NAMES c++filt llvm-cxxfilt)

# Readable form of a symbol for the messages.
function(readable sym out)
  set(text "${sym}")
  if(CXXFILT)
    execute_process(COMMAND "${CXXFILT}" "${sym}" OUTPUT_VARIABLE text
      OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      set(text "${sym}")
    endif()
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# ---- layers of the entries ----
string(REPLACE "|" ";" layer_list "${LAYERS}")
set(layer_no 0)
set(entries "")
foreach(layer IN LISTS layer_list)
  math(EXPR layer_no "${layer_no} + 1")
  string(REGEX REPLACE "[ \t]+" ";" names "${layer}")
  foreach(name IN LISTS names)
    if(name STREQUAL "")
      continue()
    endif()
    if(DEFINED entry_layer_${name})
      message(FATAL_ERROR "check-layers: entry ${name} is listed twice")
    endif()
    set(entry_layer_${name} ${layer_no})
    list(APPEND entries ${name})
  endforeach()
endforeach()

# ---- symbols ----
# Lines look like "lib.a[member.o]: symbol type value size".
string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(objects "")
set(uses "")  # "object symbol" pairs
foreach(line IN LISTS nm_lines)
  if(NOT line MATCHES "\\[([^]]+)\\]: ([A-Za-z0-9_.]+) ([A-Za-z])")
    continue()
  endif()
  set(obj "${CMAKE_MATCH_1}")
  set(sym "${CMAKE_MATCH_2}")
  set(type "${CMAKE_MATCH_3}")
  if(NOT obj IN_LIST objects)
    list(APPEND objects "${obj}")
  endif()
  if(type MATCHES "^[TDBR]$")
    set(def_${sym} "${obj}")
  elseif(type STREQUAL "U")
    list(APPEND uses "${obj}|${sym}")
  endif()
endforeach()
if(NOT objects)
  message(FATAL_ERROR "check-layers: ${NM} found no object files in ${ARCHIVE}")
endif()

set(faults "")

# ---- the layer of each object file ----
foreach(obj IN LISTS objects)
  string(REGEX REPLACE "(\\.cpp)?\\.o$" "" base "${obj}")
  set(found "")
  if(DEFINED entry_layer_${base})
    set(found "${base}")
  else()
    foreach(e IN LISTS entries)
      string(LENGTH "${e}_" elen)
      string(SUBSTRING "${base}" 0 ${elen} head)
      string(LENGTH "${found}" flen)
      if(head STREQUAL "${e}_" AND elen GREATER flen)
        set(found "${e}")
      endif()
    endforeach()
  endif()
  if(found STREQUAL "")
    list(APPEND faults "${obj} belongs to no layer: add it to the layer list")
  else()
    set(layer_of_${obj} ${entry_layer_${found}})
  endif()
endforeach()

# ---- uses between files ----
set(edges "")  # "user|definer" pairs, each once
set(edge_count 0)
foreach(u IN LISTS uses)
  string(REPLACE "|" ";" parts "${u}")
  list(GET parts 0 obj)
  list(GET parts 1 sym)
  if(NOT DEFINED def_${sym})
    if(sym MATCHES "^_ZN2zv" OR sym MATCHES "^_ZNK2zv")
      readable("${sym}" name)
      list(APPEND faults "${obj} uses ${name}, which no file of the library defines")
    endif()
    continue()
  endif()
  set(def "${def_${sym}}")
  if(def STREQUAL obj OR "${obj}|${def}" IN_LIST edges)
    continue()
  endif()
  list(APPEND edges "${obj}|${def}")
  set(edge_sym_${obj}_${def} "${sym}")
  math(EXPR edge_count "${edge_count} + 1")
  if(NOT DEFINED layer_of_${obj} OR NOT DEFINED layer_of_${def})
    continue()
  endif()
  if(layer_of_${def} GREATER layer_of_${obj})
    readable("${sym}" name)
    list(APPEND faults
      "${obj} (layer ${layer_of_${obj}}) uses ${name} of ${def} (layer ${layer_of_${def}}), a higher layer")
  elseif(layer_of_${def} EQUAL layer_of_${obj})
    list(APPEND same_${obj} "${def}")
  endif()
endforeach()
if(edge_count EQUAL 0)
  message(FATAL_ERROR "check-layers: no uses between the object files of ${ARCHIVE} found; "
    "the symbol tables were not read as expected")
endif()

# ---- circles inside a layer: a file that reaches itself ----
foreach(obj IN LISTS objects)
  set(reach_${obj} ${same_${obj}})
endforeach()
set(changed TRUE)
while(changed)
  set(changed FALSE)
  foreach(obj IN LISTS objects)
    foreach(next IN LISTS reach_${obj})
      foreach(far IN LISTS reach_${next})
        if(NOT far IN_LIST reach_${obj})
          list(APPEND reach_${obj} "${far}")
          set(changed TRUE)
        endif()
      endforeach()
    endforeach()
  endforeach()
endwhile()
foreach(obj IN LISTS objects)
  if(obj IN_LIST reach_${obj})
    set(ring "")
    foreach(other IN LISTS same_${obj})
      if(obj IN_LIST reach_${other})
        readable("${edge_sym_${obj}_${other}}" there)
        if(DEFINED edge_sym_${other}_${obj})
          readable("${edge_sym_${other}_${obj}}" back)
          set(back "through ${back}")
        else()
          set(back "through other files of the layer")
        endif()
        set(ring "${obj} uses ${there} of ${other}, and ${other} leads back to ${obj} ${back}")
        break()
      endif()
    endforeach()
    list(APPEND faults "circle inside layer ${layer_of_${obj}}: ${ring}")
  endif()
endforeach()

list(LENGTH objects object_count)
list(LENGTH layer_list layer_count)
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "check-layers: ${ARCHIVE} breaks its layers:\n  ${text}")
endif()
message(STATUS "check-layers: ${object_count} object files in ${layer_count} layers; "
  "${edge_count} pairs of files where one uses the other, none upward, no circle")
