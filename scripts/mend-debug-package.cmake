# SPDX-License-Identifier: MIT
# Run by CPack on the packages it has made. Its debug-symbol package lists its files in md5sums
# under the absolute paths they had while being packed, so dpkg --verify and lintian find none of
# them; its symbol files are marked executable; and it has no copyright file. Repacked here with the paths inside the package and, as
# Debian's own -dbgsym packages have, its documentation folder a link to the main package's,
# whose exact version it depends on.
find_program(dpkg_deb NAMES dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.ddeb$")
        continue()
    endif()
    set(tree "${package}.tree")
    file(REMOVE_RECURSE "${tree}")
    execute_process(COMMAND "${dpkg_deb}" --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND "${dpkg_deb}" --field "${package}" Package Depends
                    OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCH "Package: ([^\n]+)" name "${fields}")
    set(name "${CMAKE_MATCH_1}")
    string(REGEX MATCH "Depends: ([^ \n]+) \\(= " main "${fields}")
    set(main "${CMAKE_MATCH_1}")
    if(NOT name OR NOT main)
        message(FATAL_ERROR "${package}: no package name or no exact dependency on the main package")
    endif()
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(CREATE_LINK "${main}" "${tree}/usr/share/doc/${name}" SYMBOLIC)

    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
    list(SORT files)
    # Symbols are read, never run.
    foreach(file IN LISTS files)
        if(file MATCHES "\\.debug$")
            file(CHMOD "${tree}/${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        endif()
    endforeach()
    set(sums "")
    foreach(file IN LISTS files)
        if(NOT IS_SYMLINK "${tree}/${file}")
            file(MD5 "${tree}/${file}" sum)
            string(APPEND sums "${sum}  ${file}\n")
        endif()
    endforeach()
    file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")

    execute_process(COMMAND "${dpkg_deb}" --root-owner-group --build "${tree}" "${package}"
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE "${tree}")
endforeach()
