# The project's warning flags. A host that builds the library itself gets the
# warnings; this project's CI turns them into errors through the option.
option(QUENDIX_WARNINGS_AS_ERRORS "Treat the project's compiler warnings as errors (CI)" OFF)

# quendix_set_warnings(<target>): the project's warning flags, private to it.
function(quendix_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${QUENDIX_WARNINGS_AS_ERRORS}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
      $<$<BOOL:${QUENDIX_WARNINGS_AS_ERRORS}>:-Werror>)
  endif()
endfunction()
