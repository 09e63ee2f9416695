# cmake -DSRC=<file> -DDST=<file> -P link_file.cmake: DST becomes a hard link to SRC, or a
# copy of it where no hard link can be made.
get_filename_component(dir ${DST} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(REMOVE ${DST})
file(CREATE_LINK ${SRC} ${DST} COPY_ON_ERROR)
