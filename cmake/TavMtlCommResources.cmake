# Windows resources: a version resource for the DLL and the programs, and
# the DLL's message table, which lets it serve as the event source's message
# file. Resource scripts go through whichever resource compiler the toolchain
# names (CMAKE_RC_COMPILER: windres for mingw, llvm-rc for clang); elsewhere
# the functions do nothing.
if(WIN32)
  enable_language(RC)
  # windmc (binutils) and Microsoft's mc both take -h (header folder) and -r
  # (resource folder) and write the same binary message table.
  find_program(TAVMTL_MC_COMPILER
    NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-windmc i686-w64-mingw32-windmc windmc mc
    DOC "Message compiler for the event log's message table")
endif()

set(TAVMTL_RESOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../res)

# Gives `target` (a DLL or a program) a version resource: file and product
# version from the project's version, the description given, and the file
# name the target is built with.
function(tavmtl_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(TAVMTL_RC_TARGET ${target})
  set(TAVMTL_RC_DESCRIPTION "${description}")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(TAVMTL_RC_FILE_TYPE 1)
  else()
    set(TAVMTL_RC_FILE_TYPE 2)
  endif()
  set(tweak 0)
  if(NOT "${PROJECT_VERSION_TWEAK}" STREQUAL "")
    set(tweak ${PROJECT_VERSION_TWEAK})
  endif()
  set(TAVMTL_RC_VERSION_COMMAS
    "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${tweak}")
  # The version comes in now; the file names, which only the generator
  # knows, when the build system is written.
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/res/${target}.version.rc.in)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/res/${target}.version.rc)
  configure_file(${TAVMTL_RESOURCE_DIR}/version.rc.in ${stage} @ONLY)
  file(GENERATE OUTPUT ${script} INPUT ${stage})
  target_sources(${target} PRIVATE ${script})
endfunction()

# Compiles the message file `mc_file` into a binary message table in
# `out_dir`; `out_var` receives its path. The table's file name comes from
# the file's LanguageNames entry (MSG00409 for English).
function(tavmtl_compile_messages mc_file out_dir out_var)
  if(NOT TAVMTL_MC_COMPILER)
    message(FATAL_ERROR "No message compiler found (set TAVMTL_MC_COMPILER)")
  endif()
  get_filename_component(name ${mc_file} NAME_WE)
  set(table ${out_dir}/MSG00409.bin)
  add_custom_command(OUTPUT ${table} ${out_dir}/${name}.h ${out_dir}/${name}.rc
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${TAVMTL_MC_COMPILER} -h ${out_dir} -r ${out_dir} ${mc_file}
    MAIN_DEPENDENCY ${mc_file}
    COMMENT "Compiling the message table ${name}.mc"
    VERBATIM)
  set(${out_var} ${table} PARENT_SCOPE)
endfunction()

# Links the message table of `mc_file` into `target` as a resource.
function(tavmtl_message_table target mc_file)
  if(NOT WIN32)
    return()
  endif()
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/res/${target}.messages)
  tavmtl_compile_messages(${mc_file} ${out_dir} TAVMTL_RC_MESSAGE_TABLE)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/res/${target}.messages.rc)
  configure_file(${TAVMTL_RESOURCE_DIR}/messages.rc.in ${script} @ONLY)
  # The resource compiler reads the table, which it cannot know of by
  # itself.
  set_source_files_properties(${script} PROPERTIES OBJECT_DEPENDS ${TAVMTL_RC_MESSAGE_TABLE})
  target_sources(${target} PRIVATE ${script})
endfunction()

tavmtl_version_resource(libTavMtlComm
  "Client library for the redundant management server pair")
tavmtl_message_table(libTavMtlComm ${TAVMTL_RESOURCE_DIR}/messages.mc)

# Registry files that register the DLL as the event source's message file
# and remove it again, for installers and administrators. regedit reads
# them with Windows line ends.
if(WIN32)
  set(TAVMTL_REG_DLL libTavMtlComm.dll)
  set(TAVMTL_REG_FILES)
  foreach(name TavManagementTool TavManagementTool-unregister)
    configure_file(${TAVMTL_RESOURCE_DIR}/${name}.reg.in
      ${CMAKE_CURRENT_BINARY_DIR}/res/${name}.reg @ONLY NEWLINE_STYLE CRLF)
    list(APPEND TAVMTL_REG_FILES ${CMAKE_CURRENT_BINARY_DIR}/res/${name}.reg)
  endforeach()
  install(FILES ${TAVMTL_REG_FILES} DESTINATION ${CMAKE_INSTALL_DATADIR}/TavMtlComm)
endif()
