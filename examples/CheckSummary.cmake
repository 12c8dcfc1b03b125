# cmake -DHOST=<media_host> -P CheckSummary.cmake: runs the host three times
# with one seed: on a few CPU units with fewer worker threads than jobs
# waiting, in god mode, and stopped midway as Ctrl-C stops it. Checks the
# summaries: the host exits 0, the job mix is the same, every kind's jobs add
# up to those submitted, no resource's peak passes its capacity, every
# resource's units taken equal those given back with none in use at the end,
# and the host says so; the first run had more jobs waiting in the broker at
# once than it had worker threads, and the stopped one gave up jobs.
if(NOT DEFINED HOST)
  message(FATAL_ERROR "HOST is not set")
endif()

set(jobs 24)
set(kinds export proxy analysis)

# check_run(<prefix> <args>...): runs the host, checks its summary, and sets
# <prefix>_<kind> to the jobs submitted of each kind, <prefix>_cancelled to
# the jobs cancelled, and <prefix>_peak_waiting and <prefix>_workers to the
# most jobs waiting at once and the worker threads.
function(check_run prefix)
  execute_process(COMMAND ${HOST} --plain --seed 7 --jobs ${jobs} ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${out}")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "media_host ${ARGN} exited with ${result}:\n${err}")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  set(total 0)
  set(cancelled_total 0)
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
    math(EXPR cancelled_total "${cancelled_total} + ${cancelled}")
    set(${prefix}_${kind} ${submitted} PARENT_SCOPE)
  endforeach()
  if(NOT total EQUAL jobs)
    message(FATAL_ERROR "the rows submit ${total} jobs, not ${jobs}")
  endif()
  set(${prefix}_cancelled ${cancelled_total} PARENT_SCOPE)
  if(NOT out MATCHES "\nMost jobs waiting at once: ([0-9]+), [^\n]*; ([0-9]+) worker threads ")
    message(FATAL_ERROR "no line of the most jobs waiting at once")
  endif()
  set(${prefix}_peak_waiting ${CMAKE_MATCH_1} PARENT_SCOPE)
  set(${prefix}_workers ${CMAKE_MATCH_2} PARENT_SCOPE)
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

# Four CPU units for 24 jobs: most of them wait in the broker, some until
# their deadline, and none holds a thread meanwhile.
check_run(first --workers 4 --capacity CPU=4 --wait-timeout 1500)
if(NOT first_peak_waiting GREATER first_workers)
  message(FATAL_ERROR "at most ${first_peak_waiting} jobs waited at once, with ${first_workers} worker threads: "
    "the waits should hold no thread")
endif()
check_run(second --workers 3 --wait-timeout 400 --god-mode)
# Stopped while jobs still arrive and wait: the given-up waits complete and
# their units come back.
check_run(stopped --workers 4 --capacity CPU=4 --wait-timeout 1500 --stop-after 300)
if(stopped_cancelled EQUAL 0)
  message(FATAL_ERROR "the run stopped after 300 ms cancelled no job")
endif()
foreach(kind IN LISTS kinds)
  foreach(run IN ITEMS second stopped)
    if(NOT first_${kind} EQUAL ${run}_${kind})
      message(FATAL_ERROR "seed 7 gave ${first_${kind}} ${kind} jobs, then ${${run}_${kind}}")
    endif()
  endforeach()
endforeach()
