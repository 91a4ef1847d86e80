# Install folders other packages define: the folder the systemd and D-Bus packages themselves
# name in their pkg-config files, e.g. systemd's systemdsystemunitdir. An install under another
# prefix (the test build's stage) gets the same layout below that prefix. Sets OUT to the
# folder as an install destination and OUT_FULL to its absolute path.
function(roduvera_pkg_config_dir out module variable)
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --variable=prefix ${module}
        OUTPUT_VARIABLE module_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "pkg-config knows no ${module} (install its development package)")
    endif()
    set(defines "")
    if(NOT module_prefix STREQUAL CMAKE_INSTALL_PREFIX)
        foreach(name prefix root_prefix rootprefix)
            list(APPEND defines --define-variable=${name}=${CMAKE_INSTALL_PREFIX})
        endforeach()
    endif()
    execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} ${defines} --variable=${variable} ${module}
        OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(dir STREQUAL "")
        message(FATAL_ERROR "pkg-config: ${module} defines no ${variable}")
    endif()
    set(${out}_FULL "${dir}" PARENT_SCOPE)
    # Below the prefix the folder is given relative to it, so that an install to another
    # prefix still follows it.
    string(LENGTH "${CMAKE_INSTALL_PREFIX}/" length)
    string(SUBSTRING "${dir}/" 0 ${length} head)
    if(head STREQUAL "${CMAKE_INSTALL_PREFIX}/")
        file(RELATIVE_PATH dir "${CMAKE_INSTALL_PREFIX}" "${dir}")
    endif()
    set(${out} "${dir}" PARENT_SCOPE)
endfunction()
