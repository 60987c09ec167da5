# The one time every release artifact carries (the packages' files, the
# images' creation time and files, the SBOMs' creation time), so that a
# release made again from the same commit is the same bytes:
# SOURCE_DATE_EPOCH from the environment, else the time of the source
# tree's last commit, else (a tree with no history, such as an unpacked
# archive) that of the package's changelog entry.
#
# include()d: pellowharn_source_date_epoch(SOURCE_DIR OUT) sets OUT.
# Run as a script, prints it:
#   cmake -DSOURCE_DIR=. -P cmake/source-date-epoch.cmake

# The time of the changelog entry (deploy/debian/changelog.in).
set(PELLOWHARN_CHANGELOG_EPOCH 1797422400)

function(pellowharn_source_date_epoch source_dir out)
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(epoch STREQUAL "")
    execute_process(COMMAND git -C "${source_dir}" log -1 --format=%ct
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      set(epoch "")
    endif()
  endif()
  if(epoch STREQUAL "")
    set(epoch "${PELLOWHARN_CHANGELOG_EPOCH}")
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: ${epoch}")
  endif()
  set(${out} "${epoch}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED SOURCE_DIR)
    get_filename_component(SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  endif()
  pellowharn_source_date_epoch("${SOURCE_DIR}" epoch)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${epoch}")
endif()
