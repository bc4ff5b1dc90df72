# Run by CPack once the zip is made: writes beside it SHA256SUMS (the format
# sha256sum -c reads) and RELEASE-NOTES.md, this version's part of
# CHANGELOG.md followed by the same checksum and how to compare it.
set(sums "")
set(table "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 "${package}" hash)
  get_filename_component(name "${package}" NAME)
  string(APPEND sums "${hash}  ${name}\n")
  string(APPEND table "| `${name}` | `${hash}` |\n")
endforeach()
file(WRITE "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS" "${sums}")

# The section of CHANGELOG.md from this version's heading to the next one.
file(READ "${CPACK_AGENT_SOURCE_DIR}/CHANGELOG.md" changelog)
string(FIND "${changelog}" "\n## ${CPACK_PACKAGE_VERSION}" start)
if(start LESS 0)
  message(FATAL_ERROR "CHANGELOG.md has no section for ${CPACK_PACKAGE_VERSION}")
endif()
math(EXPR start "${start} + 1")
string(SUBSTRING "${changelog}" ${start} -1 section)
string(FIND "${section}" "\n## " next)
if(next GREATER 0)
  string(SUBSTRING "${section}" 0 ${next} section)
endif()
# Without its own heading: the notes' title names the version.
string(FIND "${section}" "\n" heading_end)
string(SUBSTRING "${section}" ${heading_end} -1 section)
string(STRIP "${section}" section)

file(WRITE "${CPACK_PACKAGE_DIRECTORY}/RELEASE-NOTES.md" "# 파로 에이전트 ${CPACK_PACKAGE_VERSION}

${section}

## Checksum

| File | SHA-256 |
|------|---------|
${table}
To check a download on Windows, compare the line above with what PowerShell prints:

    Get-FileHash .\\paro-agent-${CPACK_PACKAGE_VERSION}-windows-x64.zip -Algorithm SHA256

or `certutil -hashfile paro-agent-${CPACK_PACKAGE_VERSION}-windows-x64.zip SHA256` in a command prompt.
With `SHA256SUMS` beside the zip, `sha256sum -c SHA256SUMS` does the same on Linux.
The zip is built reproducibly: building the same commit gives the same bytes.
")
