# cmake -DBIN=replay -DTMP=folder -DFAILS=0|1 -DINPUTS=a;b -P replay_clean.cmake
# Runs BIN over INPUTS with TMP, made fresh and empty, as its temp folder (TMPDIR); fails when
# the replay's result is not the one FAILS names or when anything is left in TMP.
file(REMOVE_RECURSE ${TMP})
file(MAKE_DIRECTORY ${TMP})
execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${TMP} ${BIN} ${INPUTS} RESULT_VARIABLE rc)
file(GLOB left LIST_DIRECTORIES true ${TMP}/* ${TMP}/.*)
file(REMOVE_RECURSE ${TMP})
if(left)
  message(FATAL_ERROR "the replay left in the temp folder: ${left}")
endif()
if(FAILS AND rc EQUAL 0)
  message(FATAL_ERROR "the replay passed; it was to fail")
elseif(NOT FAILS AND NOT rc EQUAL 0)
  message(FATAL_ERROR "the replay failed: ${rc}")
endif()
