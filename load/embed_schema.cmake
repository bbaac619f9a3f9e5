# Writes the schema files into a C++ source as raw strings (cmake -P).
# Inputs: SRC (the schema directory), OUT (the source to write).
set(text "// Generated from schema/ at build time; edit the .sql files.\nnamespace load {\n")
foreach(pair "Database;database" "Tables;tables" "Distributed;distributed")
  list(GET pair 0 sym)
  list(GET pair 1 file)
  file(READ ${SRC}/v1/${file}.sql sql)
  string(APPEND text "extern const char kSchemaV1${sym}[];\nconst char kSchemaV1${sym}[] = R\"qxsql(${sql})qxsql\";\n")
endforeach()
string(APPEND text "}  // namespace load\n")
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
