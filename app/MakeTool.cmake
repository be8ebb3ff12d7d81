# Writes LibAV/tool: a launcher of the metadata tool (exiftool) that passes
# its arguments on unchanged.
file(WRITE ${TOOL} "#!/bin/sh\nexec exiftool \"$@\"\n")
file(CHMOD ${TOOL} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
