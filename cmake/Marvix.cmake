include(GoogleTest)

# marvix_add_test(NAME SOURCES a.cpp b.cpp [LIBS x y] [LABELS l] [TIMEOUT s])
# One GoogleTest executable; every test case becomes a CTest test.
function(marvix_add_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE marvix_test_support ${T_LIBS} GTest::gmock GTest::gtest_main)
    set(props TIMEOUT ${T_TIMEOUT})
    if(T_LABELS)
        list(APPEND props LABELS "${T_LABELS}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
    if(MARVIX_ASAN_BROWSER_ENVIRONMENT AND ("browser" IN_LIST T_LABELS OR "soak" IN_LIST T_LABELS))
        # Set after discovery from a file of our own: a list handed through
        # gtest_discover_tests loses its separators.
        set(environment_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
        file(WRITE ${environment_file}
             "if(${name}_TESTS)\n"
             "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT\n"
             "                       [==[${MARVIX_ASAN_BROWSER_ENVIRONMENT}]==])\n"
             "endif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${environment_file})
    endif()
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt.
function(marvix_add_subfolders)
    file(GLOB children CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    foreach(child ${children})
        if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
           AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()
