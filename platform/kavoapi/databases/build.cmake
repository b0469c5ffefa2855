# Makes the engine's default database folder: our own signatures as they are, and the test file's
# body signature joined from its two halves (it is never kept whole in the tree).
# cmake -DSOURCE=<this folder> -DOUTPUT=<database folder> -P build.cmake
file(MAKE_DIRECTORY ${OUTPUT})
file(REMOVE_RECURSE ${OUTPUT})
file(MAKE_DIRECTORY ${OUTPUT})
foreach(name kavo.ndb kavo.ldb)
  configure_file(${SOURCE}/${name} ${OUTPUT}/${name} COPYONLY)
endforeach()
file(STRINGS ${SOURCE}/eicar.parts halves REGEX "^[0-9a-f]+$")
list(GET halves 0 first)
list(GET halves 1 second)
file(WRITE ${OUTPUT}/eicar.ndb "EICAR-Test-File:0:0:${first}${second}\n")
