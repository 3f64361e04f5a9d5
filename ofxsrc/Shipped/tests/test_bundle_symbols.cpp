// What the release bundles ask of the system that loads them, read from their dynamic symbol
// tables: only the C library (libc, libm, libdl, libpthread and the dynamic loader), nothing of
// it newer than glibc 2.28, nothing of any C++ runtime, and exactly the two OpenFX entry points
// in return. A host on an older system, or one that loads its own older libstdc++ first, then
// loads them.
//
// And the older entry points of the maths library the bundles are bound to give the bits of the
// current ones, over ordinary and special arguments.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testsupport/elf_exports.h"
#include "testsupport/text.h"

namespace {

namespace fs = std::filesystem;

const char* const kShippedEffects[] = {"VantrelStereo", "VantrelColorPlus", "VantrelColor",
                                       "VantrelColorBasic"};

struct Import {
  std::string name;
  std::string version; // empty when the reference names none
  bool weak = false;
};

struct DynamicTable {
  std::vector<std::string> needed;
  std::vector<Import> imports;
  std::set<std::string> versionsNeeded; // "file: version"
  bool ok = false;
};

// A section's bytes, checked to lie inside the file.
const char* SectionData(const std::vector<char>& file, const Elf64_Shdr& s) {
  if (s.sh_offset > file.size() || s.sh_size > file.size() - s.sh_offset) return nullptr;
  return file.data() + s.sh_offset;
}

// A string of a string table, or empty when the offset is outside it.
std::string StringAt(const std::vector<char>& file, const Elf64_Shdr& table, uint64_t offset) {
  const char* data = SectionData(file, table);
  if (!data || offset >= table.sh_size) return {};
  return std::string(data + offset, strnlen(data + offset, table.sh_size - offset));
}

// The needed libraries, the symbols the object takes from others with the versions it asks for,
// and every version it needs, from its section headers.
DynamicTable ReadDynamicTable(const std::string& path) {
  DynamicTable t;
  const std::vector<char> file = vtest::FileBytes(path);
  Elf64_Ehdr header;
  if (file.size() < sizeof header) return t;
  std::memcpy(&header, file.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shoff > file.size() ||
      uint64_t{header.e_shnum} * sizeof(Elf64_Shdr) > file.size() - header.e_shoff) {
    return t;
  }
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(), file.data() + header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
  auto linked = [&](const Elf64_Shdr& s) -> const Elf64_Shdr* {
    return s.sh_link < sections.size() ? &sections[s.sh_link] : nullptr;
  };

  // Version index -> name, from the version needs.
  std::map<uint16_t, std::string> versionNames;
  const Elf64_Shdr* symbols = nullptr;
  const Elf64_Shdr* versions = nullptr;
  for (const Elf64_Shdr& s : sections) {
    const Elf64_Shdr* strings = linked(s);
    const char* data = SectionData(file, s);
    if (!data || !strings) continue;
    if (s.sh_type == SHT_DYNSYM) symbols = &s;
    if (s.sh_type == SHT_GNU_versym) versions = &s;
    if (s.sh_type == SHT_DYNAMIC) {
      for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= s.sh_size; at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry;
        std::memcpy(&entry, data + at, sizeof entry);
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_NEEDED)
          t.needed.push_back(StringAt(file, *strings, entry.d_un.d_val));
      }
    }
    if (s.sh_type == SHT_GNU_verneed) {
      uint64_t at = 0;
      for (int n = 0; n < 64 && at + sizeof(Elf64_Verneed) <= s.sh_size; ++n) {
        Elf64_Verneed need;
        std::memcpy(&need, data + at, sizeof need);
        const std::string library = StringAt(file, *strings, need.vn_file);
        uint64_t auxAt = at + need.vn_aux;
        for (int a = 0; a < need.vn_cnt && auxAt + sizeof(Elf64_Vernaux) <= s.sh_size; ++a) {
          Elf64_Vernaux aux;
          std::memcpy(&aux, data + auxAt, sizeof aux);
          const std::string version = StringAt(file, *strings, aux.vna_name);
          versionNames[aux.vna_other] = version;
          t.versionsNeeded.insert(library + ": " + version);
          if (aux.vna_next == 0) break;
          auxAt += aux.vna_next;
        }
        if (need.vn_next == 0) break;
        at += need.vn_next;
      }
    }
  }
  if (!symbols || !versions) return t;
  const Elf64_Shdr* strings = linked(*symbols);
  const char* symbolData = SectionData(file, *symbols);
  const char* versionData = SectionData(file, *versions);
  const uint64_t count = symbols->sh_size / sizeof(Elf64_Sym);
  if (!strings || !symbolData || !versionData || versions->sh_size < count * sizeof(uint16_t)) {
    return t;
  }
  for (uint64_t i = 1; i < count; ++i) {
    Elf64_Sym symbol;
    std::memcpy(&symbol, symbolData + i * sizeof symbol, sizeof symbol);
    if (symbol.st_shndx != SHN_UNDEF) continue;
    uint16_t version;
    std::memcpy(&version, versionData + i * sizeof version, sizeof version);
    Import import;
    import.name = StringAt(file, *strings, symbol.st_name);
    const auto named = versionNames.find(uint16_t(version & 0x7fff));
    if (named != versionNames.end()) import.version = named->second;
    import.weak = ELF64_ST_BIND(symbol.st_info) == STB_WEAK;
    t.imports.push_back(import);
  }
  t.ok = true;
  return t;
}

// Whether a version is glibc's and no newer than 2.28.
bool Glibc228OrOlder(const std::string& version) {
  int major = 0, minor = 0;
  char rest = 0;
  if (std::sscanf(version.c_str(), "GLIBC_%d.%d%c", &major, &minor, &rest) < 2) return false;
  if (rest != 0 && rest != '.') return false;
  return major < 2 || (major == 2 && minor <= 28);
}

TEST(ShippedBundleSymbols, VersionRule) {
  for (const char* v : {"GLIBC_2.2.5", "GLIBC_2.3.2", "GLIBC_2.14", "GLIBC_2.27", "GLIBC_2.28"}) {
    EXPECT_TRUE(Glibc228OrOlder(v)) << v;
  }
  for (const char* v : {"GLIBC_2.29", "GLIBC_2.34", "GLIBC_2.35", "GLIBC_3.0", "GLIBCXX_3.4",
                        "CXXABI_1.3", "GCC_3.0", "GLIBC_PRIVATE", ""}) {
    EXPECT_FALSE(Glibc228OrOlder(v)) << v;
  }
}

TEST(ShippedBundleSymbols, ReleaseBundlesNeedOnlyGlibc228AndExportOnlyTheEntryPoints) {
  const fs::path root = VANTREL_RELEASE_BUNDLES_DIR;
  ASSERT_TRUE(fs::is_directory(root))
      << root << " is missing: build the release bundles first (scripts/test.sh does)";
  const std::set<std::string> allowedLibraries = {"libc.so.6", "libm.so.6", "libdl.so.2",
                                                  "libpthread.so.0", "ld-linux-x86-64.so.2"};
  for (const char* effect : kShippedEffects) {
    const fs::path binary = root / (std::string(effect) + ".ofx.bundle") / "Contents" /
                            "Linux-x86-64" / (std::string(effect) + ".ofx");
    SCOPED_TRACE(binary.string());
    ASSERT_TRUE(fs::is_regular_file(binary));
    const DynamicTable t = ReadDynamicTable(binary.string());
    ASSERT_TRUE(t.ok) << "no dynamic symbol table with versions";
    EXPECT_FALSE(t.needed.empty());
    for (const std::string& library : t.needed) {
      EXPECT_TRUE(allowedLibraries.count(library)) << "needs " << library;
    }
    for (const std::string& need : t.versionsNeeded) {
      EXPECT_TRUE(Glibc228OrOlder(need.substr(need.find(": ") + 2))) << "needs " << need;
    }
    EXPECT_GT(t.imports.size(), 10u);
    for (const Import& import : t.imports) {
      if (import.version.empty()) {
        // Unversioned references bind to whatever the host has loaded: only optional (weak)
        // ones, which the code tests before use, are acceptable.
        EXPECT_TRUE(import.weak) << import.name << " imported without a version";
      } else {
        EXPECT_TRUE(Glibc228OrOlder(import.version)) << import.name << "@" << import.version;
      }
    }
    EXPECT_EQ(vtest::ExportedSymbols(binary.string()),
              (std::set<std::string>{"OfxGetNumberOfPlugins", "OfxGetPlugin"}));
  }
}

} // namespace

// The bundles' bindings (platform/glibc/glibc_baseline.c), built once more under these names.
extern "C" {
double vantrel_baseline_exp(double);
double vantrel_baseline_log(double);
double vantrel_baseline_pow(double, double);
float vantrel_baseline_hypotf(float, float);
int vantrel_baseline__dl_find_object(void*, struct dl_find_object*);
uint32_t vantrel_baseline_arc4random(void);
}

namespace {

template <class T> uint64_t Bits(T v) {
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof v);
  return bits;
}

// Through a pointer, so that the compiler neither folds nor inlines the current entry points.
template <class F> F* Opaque(F* f) {
  F* volatile p = f;
  return p;
}

// Every result of the maths functions the bundles take at older versions is the current one, bit
// for bit, NaNs included: ordinary and special arguments, and a few hundred thousand spread over
// the whole range.
TEST(GlibcBaseline, MathsGivesTheCurrentBits) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double denormal = std::numeric_limits<double>::denorm_min();
  std::vector<double> xs = {0.0,
                            -0.0,
                            1.0,
                            -1.0,
                            0.5,
                            2.0,
                            -2.0,
                            709.78,
                            709.79,
                            -745.1,
                            -746,
                            1e-300,
                            1e300,
                            denormal,
                            inf,
                            -inf,
                            nan,
                            -nan,
                            0.333333333333333,
                            1023.0 / 255.0,
                            255.0,
                            65535.0};
  std::mt19937_64 generator(46);
  std::uniform_real_distribution<double> wide(-800.0, 800.0);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-1070, 1020);
  for (int i = 0; i < 200000; ++i) {
    xs.push_back(wide(generator));
    xs.push_back(unit(generator));
    xs.push_back(std::ldexp(unit(generator), exponent(generator)));
  }
  const std::vector<double> ys = {0.0, -0.0,      1.0,  -1.0,  0.5,    2.0,     3.0, -3.0, 0.25,
                                  2.4, 1.0 / 2.4, 1e10, -1e10, 1025.0, -1080.0, inf, -inf, nan};
  auto exp = Opaque<double(double)>(std::exp);
  auto log = Opaque<double(double)>(std::log);
  auto pow = Opaque<double(double, double)>(std::pow);
  auto hypotf = Opaque<float(float, float)>(::hypotf);
  int differences = 0;
  auto expectSame = [&](const char* what, uint64_t current, uint64_t older, double x, double y) {
    if (current == older || ++differences > 20) return;
    ADD_FAILURE() << what << "(" << x << ", " << y << "): " << std::hex << current << " against "
                  << older;
  };
  for (size_t i = 0; i < xs.size(); ++i) {
    const double x = xs[i];
    // The first half with the special exponents, the second with the arguments paired up.
    const double y = i < xs.size() / 2 ? ys[i % ys.size()] : xs[xs.size() - 1 - i];
    expectSame("exp", Bits(exp(x)), Bits(vantrel_baseline_exp(x)), x, 0);
    expectSame("log", Bits(log(x)), Bits(vantrel_baseline_log(x)), x, 0);
    expectSame("pow", Bits(pow(x, y)), Bits(vantrel_baseline_pow(x, y)), x, y);
    expectSame("pow", Bits(pow(std::fabs(x), y)), Bits(vantrel_baseline_pow(std::fabs(x), y)),
               std::fabs(x), y);
    const float a = float(x), b = float(y);
    expectSame("hypotf", Bits(hypotf(a, b)), Bits(vantrel_baseline_hypotf(a, b)), a, b);
  }
  EXPECT_EQ(differences, 0);
}

int FunctionInThisProgram() { return 46; }

// The unwinder's object lookup finds what the C library's own finds (this machine's has one):
// the same mapping and unwind table for code of this program, of the C library and of a loaded
// bundle, and nothing for an address no object holds.
TEST(GlibcBaseline, ObjectLookupAgreesWithTheCLibrary) {
  void* library =
      dlopen(vtest::Joined({VANTREL_BUNDLES_DIR, "/VantrelStereo.ofx.bundle/Contents/Linux-x86-64/"
                                                 "VantrelStereo.ofx"})
                 .c_str(),
             RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  void* entry = dlsym(library, "OfxGetPlugin");
  ASSERT_NE(entry, nullptr);
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  void* getpid = dlsym(libc, "getpid");
  ASSERT_NE(getpid, nullptr);
  int local = 0;
  struct Case {
    const char* what;
    void* address;
    bool found;
  };
  const Case cases[] = {
      {"this program", reinterpret_cast<void*>(&FunctionInThisProgram), true},
      {"the C library", getpid, true},
      {"a bundle", entry, true},
      {"the stack", &local, false},
      {"null", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct dl_find_object ours, theirs;
    std::memset(&ours, 0xcc, sizeof ours);
    std::memset(&theirs, 0xcc, sizeof theirs);
    const int found = vantrel_baseline__dl_find_object(c.address, &ours);
    EXPECT_EQ(found, _dl_find_object(c.address, &theirs));
    EXPECT_EQ(found == 0, c.found);
    if (found != 0) continue;
    EXPECT_EQ(ours.dlfo_map_start, theirs.dlfo_map_start);
    EXPECT_EQ(ours.dlfo_map_end, theirs.dlfo_map_end);
    EXPECT_EQ(ours.dlfo_eh_frame, theirs.dlfo_eh_frame);
    EXPECT_NE(ours.dlfo_eh_frame, nullptr);
  }
  dlclose(libc);
  dlclose(library);
}

TEST(GlibcBaseline, RandomWordsVary) {
  std::set<uint32_t> words;
  for (int i = 0; i < 8; ++i) words.insert(vantrel_baseline_arc4random());
  EXPECT_GT(words.size(), 4u);
}

} // namespace
