# cmake -DHOST=<media_host> -P CheckSummary.cmake: runs the host twice with
# one seed, the second time in god mode and with another number of workers,
# and checks the summaries: the host exits 0, the job mix is the same, every
# kind's jobs add up to those submitted, no resource's peak passes its
# capacity, every resource's units taken equal those given back with none in
# use at the end, and the host says so.
if(NOT DEFINED HOST)
  message(FATAL_ERROR "HOST is not set")
endif()

set(jobs 24)
set(kinds export proxy analysis)

# check_run(<prefix> <args>...): runs the host, checks its summary, and sets
# <prefix>_<kind> to the jobs submitted of each kind.
function(check_run prefix)
  execute_process(COMMAND ${HOST} --plain --seed 7 --jobs ${jobs} --wait-timeout 400 ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${out}")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "media_host ${ARGN} exited with ${result}:\n${err}")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  set(total 0)
  foreach(kind IN LISTS kinds)
    set(row "")
    foreach(line IN LISTS lines)
      # kind, submitted, done, fallbacks, waits, mean wait, timeouts, refused, cancelled
      if(line MATCHES "^${kind} +([0-9]+) +([0-9]+) +([0-9]+|-) +([0-9]+) +([0-9]+ ms|-) +([0-9]+) +([0-9]+) +([0-9]+)$")
        set(row "${CMAKE_MATCH_1};${CMAKE_MATCH_2};${CMAKE_MATCH_6};${CMAKE_MATCH_7};${CMAKE_MATCH_8}")
      endif()
    endforeach()
    if(row STREQUAL "")
      message(FATAL_ERROR "no summary row for ${kind}")
    endif()
    list(GET row 0 submitted)
    list(GET row 1 done)
    list(GET row 2 timeouts)
    list(GET row 3 refused)
    list(GET row 4 cancelled)
    math(EXPR ended "${done} + ${timeouts} + ${refused} + ${cancelled}")
    if(NOT ended EQUAL submitted)
      message(FATAL_ERROR "${kind}: ${submitted} submitted, but ${ended} done, timed out, refused or cancelled")
    endif()
    math(EXPR total "${total} + ${submitted}")
    set(${prefix}_${kind} ${submitted} PARENT_SCOPE)
  endforeach()
  if(NOT total EQUAL jobs)
    message(FATAL_ERROR "the rows submit ${total} jobs, not ${jobs}")
  endif()
  set(resources 0)
  foreach(line IN LISTS lines)
    # resource, capacity, peak in use, units taken, units back, in use at end
    if(line MATCHES "^([A-Z_]+) +([0-9]+) +([0-9]+) +([0-9]+) +([0-9]+) +([0-9]+)$")
      math(EXPR resources "${resources} + 1")
      if(CMAKE_MATCH_3 GREATER CMAKE_MATCH_2)
        message(FATAL_ERROR "${CMAKE_MATCH_1}: ${CMAKE_MATCH_3} units in use at once, capacity ${CMAKE_MATCH_2}")
      endif()
      if(NOT CMAKE_MATCH_4 EQUAL CMAKE_MATCH_5 OR NOT CMAKE_MATCH_6 EQUAL 0)
        message(FATAL_ERROR "${CMAKE_MATCH_1}: ${CMAKE_MATCH_4} units taken, ${CMAKE_MATCH_5} back, "
          "${CMAKE_MATCH_6} in use at the end")
      endif()
    endif()
  endforeach()
  if(NOT resources EQUAL 5)
    message(FATAL_ERROR "${resources} resource rows, not 5")
  endif()
  if(NOT out MATCHES "\nEvery unit came back: yes ")
    message(FATAL_ERROR "the host does not say that every unit came back")
  endif()
endfunction()

check_run(first --workers 4)
check_run(second --workers 3 --god-mode)
foreach(kind IN LISTS kinds)
  if(NOT first_${kind} EQUAL second_${kind})
    message(FATAL_ERROR "seed 7 gave ${first_${kind}} ${kind} jobs, then ${second_${kind}}")
  endif()
endforeach()
