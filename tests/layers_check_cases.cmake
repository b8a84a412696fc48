# Runs tools/check-layers.cmake on two small archives built from
# fixtures/layers/ and checks that it finds each fault it is there for, names
# the files and the symbol, and passes a sound layering.
#
#   cmake -DNM=<nm> -DCHECK=<check-layers.cmake> -DGOOD=<lib.a> -DBAD=<lib.a> -P layers_check_cases.cmake
#
# GOOD holds bottom.cpp and upper.cpp (upper uses bottom); BAD holds those
# and ring_a.cpp, ring_b.cpp (which use each other) and outside.cpp (which
# uses zv::missing, defined nowhere).
cmake_minimum_required(VERSION 3.25)

set(failures "")

# run(<name> <archive> <layers> <0 or 1: must fail> EXPECT <texts>... REFUSE <texts>...)
function(run name archive layers must_fail)
  cmake_parse_arguments(ARG "" "" "EXPECT;REFUSE" ${ARGN})
  execute_process(COMMAND "${CMAKE_COMMAND}" -DNM=${NM} -DARCHIVE=${archive} "-DLAYERS=${layers}" -P "${CHECK}"
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  set(all "${out}${err}")
  set(bad "")
  if(must_fail AND rc EQUAL 0)
    list(APPEND bad "passed, should have failed")
  elseif(NOT must_fail AND NOT rc EQUAL 0)
    list(APPEND bad "failed, should have passed")
  endif()
  foreach(text IN LISTS ARG_EXPECT)
    string(FIND "${all}" "${text}" at)
    if(at EQUAL -1)
      list(APPEND bad "does not say \"${text}\"")
    endif()
  endforeach()
  foreach(text IN LISTS ARG_REFUSE)
    string(FIND "${all}" "${text}" at)
    if(NOT at EQUAL -1)
      list(APPEND bad "says \"${text}\"")
    endif()
  endforeach()
  if(bad)
    list(JOIN bad "; " why)
    set(failures "${failures}\n  ${name} (layers \"${layers}\"): ${why}\n    output: ${all}" PARENT_SCOPE)
  else()
    message(STATUS "${name}: as expected")
  endif()
endfunction()

run("sound layering" "${GOOD}" "bottom|upper" 0
  EXPECT "2 object files in 2 layers; 1 pairs of files where one uses the other"
  REFUSE "higher layer")
run("same layer, one way" "${GOOD}" "bottom upper" 0
  REFUSE "circle inside")
run("upward use" "${GOOD}" "upper|bottom" 1
  EXPECT "upper.cpp.o (layer 1) uses bottom(int) of bottom.cpp.o (layer 2), a higher layer")
run("circle in one layer, files found by their prefix" "${BAD}" "bottom|upper ring outside" 1
  EXPECT "circle inside layer 2: ring_a.cpp.o uses ring_b(int) of ring_b.cpp.o, and ring_b.cpp.o leads back to ring_a.cpp.o through ring_a(int)"
         "circle inside layer 2: ring_b.cpp.o uses ring_a(int) of ring_a.cpp.o"
         "outside.cpp.o uses zv::missing(int), which no file of the library defines"
  REFUSE "belongs to no layer" "higher layer")
run("a circle over two layers is an upward use" "${BAD}" "bottom|upper ring_a|ring_b outside" 1
  EXPECT "ring_a.cpp.o (layer 2) uses ring_b(int) of ring_b.cpp.o (layer 3), a higher layer"
  REFUSE "circle inside" "upper.cpp.o (layer" "ring_b.cpp.o (layer 3) uses")
run("a file in no layer" "${BAD}" "bottom|upper ring" 1
  EXPECT "outside.cpp.o belongs to no layer"
  REFUSE "ring_a.cpp.o belongs" "ring_b.cpp.o belongs")
run("an archive without symbols" "${CHECK}" "bottom" 1
  EXPECT "check-layers:")

if(failures)
  message(FATAL_ERROR "the layer check misjudged:${failures}")
endif()
