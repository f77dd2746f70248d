# Writes the SHA-256 of each data file the build made in DIR as rows of a
# table that the host includes, {"NAME", "digest"}, so that the program
# knows the files it was built with.  The output is left alone when it
# would not change.
set(rows "")
foreach(name TORVAXMS.GRP TORVAXMS.DAT TORVAXMS.IDX)
  file(SHA256 ${DIR}/${name} digest)
  string(APPEND rows "{\"${name}\", \"${digest}\"},\n")
endforeach()
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL rows)
    return()
  endif()
endif()
file(WRITE ${OUT} "${rows}")
