# Prepares the files the application ships in its resource folder (share/vestral beside bin/):
# the two documents of the about view and the provenance of the engine it was built from.
# Run as a script: cmake -DSOURCE_DIR=<repository> -DOUT_DIR=<folder> -P ShippedFiles.cmake
cmake_minimum_required(VERSION 3.25)

set(resources "${SOURCE_DIR}/apps/desktop/resources")
file(MAKE_DIRECTORY "${OUT_DIR}")

# Written only when the content changes, so rebuilding touches nothing.
function(ship name content)
  set(target "${OUT_DIR}/${name}")
  if(EXISTS "${target}")
    file(READ "${target}" current)
    if(current STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${target}" "${content}")
endfunction()

file(READ "${resources}/ACKNOWLEDGMENTS.md" acknowledgments)
ship(ACKNOWLEDGMENTS.md "${acknowledgments}")

# The licences as the distribution states them, one section per package.
file(STRINGS "${resources}/third-party-packages.txt" packages REGEX "^[^#]")
set(licenses "# Third-party licences\n\nThe copyright and licence statements of the libraries Vestral links, as their Debian packages state them.\n")
foreach(package IN LISTS packages)
  string(STRIP "${package}" package)
  set(copyright "/usr/share/doc/${package}/copyright")
  if(EXISTS "${copyright}")
    file(READ "${copyright}" text)
    string(APPEND licenses "\n## ${package}\n\n```\n${text}```\n")
  else()
    # A system installed without package documentation: name the package at least.
    message(WARNING "no copyright file for ${package} (${copyright})")
    string(APPEND licenses "\n## ${package}\n\nSee ${copyright} of the Debian package.\n")
  endif()
endforeach()
ship(THIRD-PARTY-LICENSES.md "${licenses}")

# The engine is built from this repository: its commit, when it is a git checkout.
file(STRINGS "${SOURCE_DIR}/apps/desktop/src/updater/build_settings.h" version_line REGEX "kDesktopVersion =")
string(REGEX MATCH "\"([^\"]+)\"" _ "${version_line}")
set(version "${CMAKE_MATCH_1}")
set(sha "null")
set(short_sha "null")
set(ref "")
set(generated_at "")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse HEAD
                  OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed)
    string(SUBSTRING "${head}" 0 12 short)
    set(sha "\"${head}\"")
    set(short_sha "\"${short}\"")
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" symbolic-ref --short -q HEAD
                    OUTPUT_VARIABLE ref OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    # The commit's own time keeps the file the same for every build of one commit.
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" log -1 --format=%cI
                    OUTPUT_VARIABLE generated_at OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
ship(core-provenance.json "{
  \"desktop_version\": \"${version}\",
  \"core_source\": \"in-tree\",
  \"core_pin\": null,
  \"core_commit_sha\": ${sha},
  \"core_commit_short_sha\": ${short_sha},
  \"core_ref\": \"${ref}\",
  \"generated_at\": \"${generated_at}\"
}
")
