# Fails unless every symbol that libkova_crg.so defines in its dynamic table belongs to the
# library's own interface (a KOVA_CRG_ class, namespace or function, or its vtable or typeinfo).
# Usage: cmake -DKOVA_NM=<nm> -DKOVA_LIBRARY=<libkova_crg.so> -P check_exported_symbols.cmake
execute_process(
    COMMAND "${KOVA_NM}" -D --defined-only -C "${KOVA_LIBRARY}"
    OUTPUT_VARIABLE symbols
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${KOVA_NM} failed on ${KOVA_LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(count 0)
set(foreign "")
foreach(line IN LISTS lines)
    if(line STREQUAL "")
        continue()
    endif()
    math(EXPR count "${count} + 1")
    # "<address> <kind> <name>": the name starts at the third field.
    string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Za-z] " "" name "${line}")
    if(NOT name MATCHES "^((vtable|typeinfo|typeinfo name) for )?KOVA_CRG_")
        string(APPEND foreign "  ${name}\n")
    endif()
endforeach()
if(count EQUAL 0)
    message(FATAL_ERROR "${KOVA_LIBRARY} exports nothing")
endif()
if(NOT foreign STREQUAL "")
    message(FATAL_ERROR "${KOVA_LIBRARY} exports symbols outside its interface:\n${foreign}")
endif()
message(STATUS "${count} exported symbols, all of the library's interface")
