# Shared build rules: warnings, sanitizers and the per-folder libraries.

add_library(phone_options INTERFACE)
target_compile_options(phone_options INTERFACE -Wall -Wextra -fno-omit-frame-pointer)
target_include_directories(phone_options INTERFACE ${PROJECT_SOURCE_DIR})
if(PHONE_WERROR)
    target_compile_options(phone_options INTERFACE -Werror)
endif()
if(PHONE_FUZZ)
    # Coverage for the fuzzer in every library; the fuzzer's own main is linked
    # into the targets alone (fuzz/).
    set(_fz -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
    target_compile_options(phone_options INTERFACE ${_fz})
    target_link_options(phone_options INTERFACE -fsanitize=address,undefined)
endif()
if(PHONE_SANITIZE)
    set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined)
    target_compile_options(phone_options INTERFACE ${_san})
    target_link_options(phone_options INTERFACE ${_san})
endif()

# phone_library(<target> [DEPS <libs>...] [EXCLUDE <files>...])
# One static library of every .cpp in the calling folder. A folder without
# sources yet gives an interface library, so dependants link it all the same.
function(phone_library name)
    cmake_parse_arguments(PL "" "" "DEPS;EXCLUDE" ${ARGN})
    file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    foreach(_x IN LISTS PL_EXCLUDE)
        list(REMOVE_ITEM _src ${CMAKE_CURRENT_SOURCE_DIR}/${_x})
    endforeach()
    if(_src)
        add_library(${name} STATIC ${_src})
        target_link_libraries(${name} PUBLIC phone_options ${PL_DEPS})
    else()
        add_library(${name} INTERFACE)
        target_link_libraries(${name} INTERFACE phone_options ${PL_DEPS})
    endif()
endfunction()

# phone_program(<name> <main source> <libs>...): the executable, once its entry
# exists. Built into bin/: the top of the build tree already holds folders
# named vorda/ and palto/.
function(phone_program name main)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${main})
        add_executable(${name} ${PROJECT_SOURCE_DIR}/${main})
        set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
        target_link_libraries(${name} PRIVATE ${ARGN})
        # On the phone no other program shares libstdc++ with the daemons:
        # linked in, only the pages they use are theirs.
        if(NOT PHONE_SANITIZE AND NOT PHONE_FUZZ)
            target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
        endif()
        install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
    endif()
endfunction()
