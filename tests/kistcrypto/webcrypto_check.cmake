# Cross-check against an independent implementation: the fixture program
# seals chunks and manifests, then Node.js opens them with WebCrypto.
# Called by CTest with -DFIXTURE=... -DNODE=... -DSCRIPT=... -DOUT=...
if(NOT NODE)
  message(FATAL_ERROR "node not found: the seal format cross-check needs Node.js (scripts/deps.sh installs it)")
endif()
execute_process(COMMAND "${FIXTURE}" "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "kistcrypto_fixture failed (${rc})")
endif()
execute_process(COMMAND "${NODE}" "${SCRIPT}" "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "webcrypto_check.mjs failed (${rc})")
endif()
