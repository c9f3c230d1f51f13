# SPDX-License-Identifier: MIT
# Installation as a desktop application and the Debian package built from it.
# The desktop entry, the icon names and the window's class all use the id org.rq54.RQ54,
# so a desktop matches the running window to its entry (name and icon in the task list).

set(RQ54_APP_ID org.rq54.RQ54)
set(RQ54_RESOURCES "${CMAKE_CURRENT_SOURCE_DIR}/resources")

if(TARGET RQ054)
    install(TARGETS RQ054 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES "${RQ54_RESOURCES}/${RQ54_APP_ID}.desktop"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES "${RQ54_RESOURCES}/${RQ54_APP_ID}.metainfo.xml"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Manual pages and the changelog are installed compressed, as Debian's policy asks (gzip -9n: no
# name or time stamp inside, so the same sources give the same bytes).
set(rq54_compressed)
function(rq54_compress source output)
    add_custom_command(
        OUTPUT "${output}"
        COMMAND "${CMAKE_COMMAND}" "-DINPUT=${source}" "-DOUTPUT=${output}"
                -P "${CMAKE_CURRENT_SOURCE_DIR}/scripts/gzip-n.cmake"
        DEPENDS "${source}" "${CMAKE_CURRENT_SOURCE_DIR}/scripts/gzip-n.cmake"
        VERBATIM)
    set(rq54_compressed ${rq54_compressed} "${output}" PARENT_SCOPE)
endfunction()
set(rq54_packaged "${CMAKE_BINARY_DIR}/packaged")
foreach(page RQ054.1 rq54-copy.1)
    rq54_compress("${RQ54_RESOURCES}/${page}" "${rq54_packaged}/${page}.gz")
    install(FILES "${rq54_packaged}/${page}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
rq54_compress("${RQ54_RESOURCES}/debian/changelog" "${rq54_packaged}/changelog.gz")
add_custom_target(rq54_packaged_files ALL DEPENDS ${rq54_compressed})
install(FILES "${rq54_packaged}/changelog.gz" "${RQ54_RESOURCES}/debian/copyright"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/rq54)

# Where bash-completion looks for a command's completion the first time it is asked, under the
# prefix (its own for /usr, and ~/.local/share for a user's own install).
install(FILES "${RQ54_RESOURCES}/rq54-copy.bash-completion"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME rq54-copy)

foreach(size 256 128 64 48 32 16)
    install(FILES "${RQ54_RESOURCES}/icons/rq54-${size}.png"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME ${RQ54_APP_ID}.png)
endforeach()
install(FILES "${RQ54_RESOURCES}/icons/rq54.svg"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${RQ54_APP_ID}.svg)

# Debian package: cpack --config build/CPackConfig.cmake -G DEB
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rq54)
set(CPACK_PACKAGE_VENDOR "RQ54 developers")
set(CPACK_PACKAGE_CONTACT "RQ54 developers <developers@rq54.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copy a text file, massaging it along the way")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The programs' debug symbols go to a package of their own, rq54-dbgsym (a .ddeb, found by the
# build id as Debian's own -dbgsym packages are), and the programs are shipped stripped. CPack
# strips them itself while splitting; stripping them before would leave nothing to split.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_SOURCE_DIR}/scripts/drop-unneeded-sections.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_SOURCE_DIR}/scripts/mend-debug-package.cmake")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary above as the synopsis and indents these lines itself (an empty line
# becomes the paragraph mark); double quotes do not survive its configuration file.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[A small desktop tool with one window. Pick a source text file and a
destination, press the Do it button, and the destination gets the source's
text with every lower-case a dropped and every lower-case n turned into X;
everything else is copied as it is. The left box shows the source, the right
box the result.

The source is read as UTF-8 with lines ending at CR LF, and every line is
written back followed by CR LF. The destination is replaced only once the new
text has been written whole and synced to disk.

The command rq54-copy does the same from scripts and pipes.]=])
# dpkg-shlibdeps finds the libraries the programs link (Qt, the C++ run time); what is loaded at
# run time is named by hand: the platform plugins (X11's, and Wayland's for a Wayland session that
# has no X server) and Qt's own translations, which the file dialogs' texts come from.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-wayland, qt6-translations-l10n")
# Without it the control characters inside a line show as empty boxes instead of their symbols.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-freefont-ttf")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
