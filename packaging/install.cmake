# The per-user installation, relative to the prefix (~/.local for a user):
#
#   share/quillmarsh/versions/<version>/        the agent, its crash reporter, its web processes' module,
#                                               desktop entry and icons
#   share/quillmarsh/current -> versions/<version>
#   bin/quillmarsh-agent                        the launcher: starts current/bin/quillmarsh-agent
#   share/applications/app.quillmarsh.agent.desktop  written here, Exec= the launcher's absolute path
#   the hicolor icons, through `current`
#
# The updater replaces only a version folder and the `current` link, so nothing here needs root
# and the launcher, entry and icons follow every update. The CPack .tar.gz of this same tree is
# the release archive.
set(QM_VERSION_DIR "share/quillmarsh/versions/${QM_APP_VERSION}")
# Folders and files get their modes whatever the umask: nothing here is writable by other users,
# who could otherwise put a program of theirs where the member's launcher starts it.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
install(CODE [[
  function(qm_make_folders folder)
    if(NOT IS_DIRECTORY "${folder}")
      get_filename_component(parent "${folder}" DIRECTORY)
      qm_make_folders("${parent}")
      file(MAKE_DIRECTORY "${folder}")
      file(CHMOD "${folder}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
           WORLD_READ WORLD_EXECUTE)
    endif()
  endfunction()
]] COMPONENT agent)
set(QM_ICON_SIZES 32x32 128x128)

# qm_install_version_folder(<executable target> <component> [EXCLUDE_FROM_ALL]): the version
# folder's files. The agent starts its crash reporter from beside itself, and its web processes load
# their module from lib/ beside bin/, so these go together.
function(qm_install_version_folder target component)
  install(PROGRAMS "$<TARGET_FILE:${target}>" DESTINATION "${QM_VERSION_DIR}/bin" RENAME quillmarsh-agent
          COMPONENT ${component} ${ARGN})
  install(PROGRAMS "$<TARGET_FILE:quillmarsh-crash-reporter>" DESTINATION "${QM_VERSION_DIR}/bin"
          COMPONENT ${component} ${ARGN})
  install(PROGRAMS "$<TARGET_FILE:qm_web_process>" DESTINATION "${QM_VERSION_DIR}/lib/quillmarsh/web-process"
          COMPONENT ${component} ${ARGN})
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/app.quillmarsh.agent.desktop"
          DESTINATION "${QM_VERSION_DIR}/share/applications" COMPONENT ${component} ${ARGN})
  foreach(size IN LISTS QM_ICON_SIZES)
    install(FILES "${PROJECT_SOURCE_DIR}/icons/${size}.png" DESTINATION "${QM_VERSION_DIR}/share/icons/hicolor/${size}/apps"
            RENAME app.quillmarsh.agent.png COMPONENT ${component} ${ARGN})
  endforeach()
endfunction()

qm_install_version_folder(quillmarsh-agent agent)

# The links into the version folder: `current` last, replaced in one step by a rename.
set(qm_links "")
foreach(size IN LISTS QM_ICON_SIZES)
  list(APPEND qm_links
    "share/icons/hicolor/${size}/apps/app.quillmarsh.agent.png=../../../../quillmarsh/current/share/icons/hicolor/${size}/apps/app.quillmarsh.agent.png")
endforeach()
install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  foreach(pair IN ITEMS ${qm_links})
    string(REPLACE \"=\" \";\" pair \"\${pair}\")
    list(GET pair 0 name)
    list(GET pair 1 target)
    get_filename_component(folder \"\${root}/\${name}\" DIRECTORY)
    qm_make_folders(\"\${folder}\")
    file(CREATE_LINK \"\${target}\" \"\${root}/\${name}\" SYMBOLIC)
  endforeach()
  file(CREATE_LINK \"versions/${QM_APP_VERSION}\" \"\${root}/share/quillmarsh/.current-new\" SYMBOLIC)
  file(RENAME \"\${root}/share/quillmarsh/.current-new\" \"\${root}/share/quillmarsh/current\")
" COMPONENT agent)

# The desktop entry starts the launcher by its absolute path, known only now: many sessions do not
# have ~/.local/bin on their PATH. The launcher follows `current`, so the entry outlives updates.
install(CODE "set(qm_entry_template \"${PROJECT_SOURCE_DIR}/packaging/app.quillmarsh.agent.desktop\")"
        COMPONENT agent)
install(CODE [[
  set(launcher "${CMAKE_INSTALL_PREFIX}/bin/quillmarsh-agent")
  if(NOT launcher MATCHES "^[A-Za-z0-9/._+-]+$")
    # Quoted, with \ " ` $ escaped as the desktop-entry format asks of a string value.
    string(REPLACE "\\" "\\\\\\\\" launcher "${launcher}")
    string(REGEX REPLACE "([\"`$])" "\\\\\\\\\\1" launcher "${launcher}")
    set(launcher "\"${launcher}\"")
  endif()
  file(READ "${qm_entry_template}" entry)
  # Every Exec line, the actions' too, keeps its arguments.
  string(REGEX REPLACE "\nExec=quillmarsh-agent" "\nExec=${launcher}" entry "${entry}")
  set(entry_path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/app.quillmarsh.agent.desktop")
  file(REMOVE "${entry_path}")  # an earlier installation's link into a version folder
  get_filename_component(folder "${entry_path}" DIRECTORY)
  qm_make_folders("${folder}")
  file(WRITE "${entry_path}" "${entry}")
  file(CHMOD "${entry_path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
]] COMPONENT agent)

# The launcher checks what `current` names before it starts it (packaging/launcher.sh).
install(CODE "set(qm_launcher_source \"${PROJECT_SOURCE_DIR}/packaging/launcher.sh\")" COMPONENT agent)
install(CODE [[
  file(READ "${qm_launcher_source}" launcher)
  set(launcher_path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/quillmarsh-agent")
  file(REMOVE "${launcher_path}")  # an earlier installation's link, never written through
  get_filename_component(folder "${launcher_path}" DIRECTORY)
  qm_make_folders("${folder}")
  file(WRITE "${launcher_path}" "${launcher}")
  file(CHMOD "${launcher_path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
]] COMPONENT agent)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(QM_PLATFORM_ARCH x86_64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(QM_PLATFORM_ARCH aarch64)
else()
  set(QM_PLATFORM_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME quillmarsh-agent)
set(CPACK_PACKAGE_VENDOR Quillmarsh)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quillmarsh desktop agent")
set(CPACK_PACKAGE_VERSION ${QM_APP_VERSION})
set(CPACK_PACKAGE_FILE_NAME "quillmarsh-agent-${QM_APP_VERSION}-linux-${QM_PLATFORM_ARCH}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL agent)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};agent;/")
include(CPack)
