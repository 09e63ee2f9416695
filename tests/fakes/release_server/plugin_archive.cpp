/*
 * Builds plug-in archives in memory whose programs are shell scripts with a chosen behaviour.
 * converter_script() turns the options into script text, plugin_members() places it beside the
 * interpreter script in a folder tree, and build_archive() packs that list, or a hand-made one,
 * through libarchive into a string. The functions share no state, so each result depends on the
 * arguments and the libraries used.
 */
#include "fakes/release_server/plugin_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>
#include <stdexcept>

#include "platform/dxf/document.h"

namespace fakes {

namespace {

// Single quotes for the shell.
std::string quoted(const std::string& s) {
  std::string out = "'";
  // A quote inside the text closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string rectangle_dxf(double w, double h) {
  dxf::Document d = dxf::Document::new_r2010();
  d.set_header_int("$INSUNITS", 70, 4);  // millimetres
  // The fifth point repeats the first, which closes the outline.
  d.add_lwpolyline({{0, 0, 0}, {w, 0, 0}, {w, h, 0}, {0, h, 0}, {0, 0, 0}}, "0");
  return d.to_text();
}

// exec keeps the process id, so the process the caller started is the one that runs the converter
// script and gets its signals.
std::string interpreter_script() { return "#!/bin/sh\nexec /bin/sh \"$@\"\n"; }

std::string converter_script(const ConverterScript& c) {
  std::string s = "#!/bin/sh\n# $1: the converter script path is $0; $1 STEP file, $2 DXF file\n";
  // The order of these steps is the script's behaviour: the partial DXF and the grandchild come
  // before the sleep, so they exist if the caller kills the script while it sleeps.
  if (c.dump_env) s += "env > \"$2.env\"\npwd > \"$2.cwd\"\n";
  if (c.partial_dxf) s += "printf '0\\nSECTION\\n' > \"$2\"\n";
  if (c.grandchild) s += "sleep 60 &\necho $! > \"$2.grandchild\"\n";
  if (c.sleep_s > 0) s += "sleep " + std::to_string(c.sleep_s) + "\n";
  // The quoted end marker stops the shell from expanding DXF names such as $INSUNITS. The
  // redirection truncates the file, so the full DXF replaces a partial one.
  if (c.write_dxf) s += "cat > \"$2\" <<'TAVOLIN_DXF_END'\n" + rectangle_dxf(20, 10) + "\nTAVOLIN_DXF_END\n";
  // Going through '%s' keeps percent signs and backslashes in the text literal, and no newline is
  // added.
  if (!c.out_text.empty()) s += "printf '%s' " + quoted(c.out_text) + "\n";
  if (!c.err_text.empty()) s += "printf '%s' " + quoted(c.err_text) + " >&2\n";
  // A fatal signal ends the script here, so the exit status below counts only without one.
  if (!c.signal.empty()) s += "kill -" + c.signal + " $$\n";
  s += "exit " + std::to_string(c.exit_code) + "\n";
  return s;
}

std::vector<ArchiveMember> plugin_members(const ConverterScript& c, const std::string& top, mode_t python_mode) {
  // The slash is added here, so top comes without one; an empty top gives "bin/python3" at the
  // root.
  std::string p = top.empty() ? "" : top + "/";
  std::vector<ArchiveMember> m;
  if (!top.empty()) m.push_back({top, "", 0755, ArchiveMember::Dir, ""});
  m.push_back({p + "bin", "", 0755, ArchiveMember::Dir, ""});
  m.push_back({p + "bin/python3", interpreter_script(), python_mode, ArchiveMember::File, ""});
  m.push_back({p + "step_to_dxf.py", converter_script(c), 0644, ArchiveMember::File, ""});
  m.push_back({p + "lib", "", 0755, ArchiveMember::Dir, ""});
  return m;
}

std::string build_archive(const std::vector<ArchiveMember>& members, bool zip) {
  // Declared before the archive handle and so destroyed after it: the write callback appends to
  // this string for as long as the handle lives.
  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  if (zip) {
    archive_write_set_format_zip(a.get());
  } else {
    archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_gzip(a.get());
  }
  auto write_cb = +[](archive*, void* ud, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(ud)->append(static_cast<const char*>(buf), n);
    // Returning the full count tells libarchive that the whole block was taken.
    return static_cast<la_ssize_t>(n);
  };
  // A last block size of 1 leaves the end of the output without padding.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &out, nullptr, write_cb, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a.get()));
  for (const auto& m : members) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), m.name.c_str());
    archive_entry_set_perm(e.get(), m.mode);
    archive_entry_set_mtime(e.get(), 1700000000, 0);
    switch (m.kind) {
      case ArchiveMember::File:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        // The header records the size, so it must be set before the header is written and match
        // the data that follows.
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.body.size()));
        break;
      case ArchiveMember::Dir:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        break;
      case ArchiveMember::Symlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_symlink(e.get(), m.link.c_str());
        break;
      case ArchiveMember::Hardlink:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_hardlink(e.get(), m.link.c_str());
        break;
      case ArchiveMember::Fifo:
        archive_entry_set_filetype(e.get(), AE_IFIFO);
        break;
      case ArchiveMember::CharDevice:
        archive_entry_set_filetype(e.get(), AE_IFCHR);
        archive_entry_set_rdev(e.get(), makedev(1, 3));
        break;
    }
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
    // Only regular files carry a body; for the other kinds it is ignored.
    if (m.kind == ArchiveMember::File && !m.body.empty()) archive_write_data(a.get(), m.body.data(), m.body.size());
  }
  // Closing writes the end of the archive into out, so it must come before the return.
  archive_write_close(a.get());
  return out;
}

}  // namespace fakes
