# cmake -DREADME=<README.md> -DEXAMPLE=<usage_example.cpp> -P CheckReadmeExample.cmake:
# fails when the README's copy of the usage example, between its markers,
# differs from the source that the build compiles and runs.
file(READ ${README} readme)
file(READ ${EXAMPLE} example)
set(begin "<!-- usage_example.cpp: begin -->\n```cpp\n")
set(end "```\n<!-- usage_example.cpp: end -->")
string(FIND "${readme}" "${begin}" from)
string(FIND "${readme}" "${end}" to)
if(from EQUAL -1 OR to EQUAL -1)
  message(FATAL_ERROR "${README} lacks the markers of the usage example")
endif()
string(LENGTH "${begin}" begin_length)
math(EXPR from "${from} + ${begin_length}")
math(EXPR length "${to} - ${from}")
string(SUBSTRING "${readme}" ${from} ${length} copy)
if(NOT copy STREQUAL example)
  message(FATAL_ERROR "The usage example in ${README} differs from ${EXAMPLE}: copy the source into the README")
endif()
