#pragma once
// Builds STEP converter plug-in archives for tests: the "interpreter" is a shell-script
// stand-in (bin/python3 runs /bin/sh on the script), and the converter script is a shell
// script that behaves as asked (writes a DXF, prints, exits with a status, signals itself,
// sleeps, leaves a grandchild). Also hostile archives: any member kind and name.
#include <sys/types.h>

#include <string>
#include <vector>

namespace fakes {

struct ConverterScript {
  bool write_dxf = true;    // a 20 x 10 mm rectangle on layer "0" at the output path ($2)
  int exit_code = 0;
  std::string out_text;     // written to standard output
  std::string err_text;     // written to standard error
  std::string signal;       // "SEGV", "ILL", ...: the converter kills itself with it
  double sleep_s = 0;       // sleeps first
  bool grandchild = false;  // starts a sleeping grandchild and writes its pid to "$2.grandchild"
  bool dump_env = false;    // writes its environment to "$2.env" and its folder to "$2.cwd"
  bool partial_dxf = false; // writes the start of a DXF at $2 before it sleeps
};

// The text of the converter script ("#!/bin/sh" ...).
std::string converter_script(const ConverterScript& c);
// The interpreter stand-in: "exec /bin/sh" on its arguments.
std::string interpreter_script();
// A small valid R2010 DXF: one closed LWPOLYLINE of w x h mm on layer "0".
std::string rectangle_dxf(double w, double h);

struct ArchiveMember {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice };
  std::string name;
  std::string body;
  mode_t mode = 0644;
  Kind kind = File;
  std::string link;  // target of a link
};

// Members of a working plug-in below `top` ("" for the archive root): bin/python3 (mode
// `python_mode`), step_to_dxf.py and a lib folder.
std::vector<ArchiveMember> plugin_members(const ConverterScript& c, const std::string& top = "step-to-dxf",
                                          mode_t python_mode = 0755);
// The archive bytes: zip or gzip-compressed tar.
std::string build_archive(const std::vector<ArchiveMember>& members, bool zip);

}  // namespace fakes
