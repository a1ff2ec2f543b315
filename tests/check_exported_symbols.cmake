# Fails unless the symbols that libkova_crg.so defines in its dynamic table are exactly those of
# the checked-in list (kova_crg/kova_crg.exports, one demangled name a line, sorted): an
# internal that leaks into the interface, or an interface symbol that goes missing, fails here.
# Standard-library template instances over the library's types are left out (below).
# After a deliberate change of the interface, regenerate the list with
#   nm -D --defined-only -C libkova_crg.so | sed -E 's/^[0-9a-fA-F]+ [A-Za-z] //' |
#     grep -Ev '^[^(]* std::[^(]*\(' | LC_ALL=C sort -u
# Usage: cmake -DKOVA_NM=<nm> -DKOVA_LIBRARY=<libkova_crg.so> -DKOVA_EXPORTS=<list>
#              -P check_exported_symbols.cmake
execute_process(
    COMMAND "${KOVA_NM}" -D --defined-only -C "${KOVA_LIBRARY}"
    OUTPUT_VARIABLE symbols
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${KOVA_NM} failed on ${KOVA_LIBRARY}")
endif()
string(REPLACE ";" "\\;" symbols "${symbols}")
string(REPLACE "\n" ";" lines "${symbols}")
set(exported "")
foreach(line IN LISTS lines)
    if(line STREQUAL "")
        continue()
    endif()
    # "<address> <kind> <name>": the name starts at the third field.
    string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Za-z] " "" name "${line}")
    # Instances of standard-library function templates over the library's types ("T* std::
    # __relocate_a_1<T*, ...>(...)") take the visibility of those types, and which of them a
    # compiler keeps out of line depends on the compiler and its flags: they are no part of the
    # library's own interface, which is what the list holds.
    if(name MATCHES "^[^(]* std::[^(]*\\(")
        continue()
    endif()
    list(APPEND exported "${name}")
endforeach()
list(REMOVE_DUPLICATES exported)
list(LENGTH exported count)
if(count EQUAL 0)
    message(FATAL_ERROR "${KOVA_LIBRARY} exports nothing")
endif()

file(STRINGS "${KOVA_EXPORTS}" listed)
set(extra "")
foreach(name IN LISTS exported)
    list(FIND listed "${name}" at)
    if(at EQUAL -1)
        string(APPEND extra "  ${name}\n")
    endif()
endforeach()
set(missing "")
foreach(name IN LISTS listed)
    list(FIND exported "${name}" at)
    if(at EQUAL -1)
        string(APPEND missing "  ${name}\n")
    endif()
endforeach()
if(NOT extra STREQUAL "" OR NOT missing STREQUAL "")
    message(FATAL_ERROR "${KOVA_LIBRARY} does not export the interface of ${KOVA_EXPORTS}:\n"
        "exported but not listed:\n${extra}listed but not exported:\n${missing}")
endif()
message(STATUS "${count} exported symbols, exactly the listed interface")
