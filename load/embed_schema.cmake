# Writes the schema files into a C++ source as raw strings (cmake -P).
# Inputs: SRC (the schema directory), OUT (the source to write). A version
# without a file of some kind gets an empty string for it.
set(text "// Generated from schema/ at build time; edit the .sql files.\nnamespace load {\n")
foreach(version 1 2)
  foreach(pair "Database;database" "Tables;tables" "Distributed;distributed")
    list(GET pair 0 sym)
    list(GET pair 1 file)
    set(sql "")
    if(EXISTS ${SRC}/v${version}/${file}.sql)
      file(READ ${SRC}/v${version}/${file}.sql sql)
    endif()
    string(APPEND text "extern const char kSchemaV${version}${sym}[];\nconst char kSchemaV${version}${sym}[] = R\"qxsql(${sql})qxsql\";\n")
  endforeach()
endforeach()
string(APPEND text "}  // namespace load\n")
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
