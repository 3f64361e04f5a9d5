// vantrel-render: renders an OpenFX bundle's effect on image files through the stand-in host.
//
// It loads the bundle under a chosen host profile, describes the effect, creates an instance in
// a context with the parameter values named on the command line, as a host opens a project that
// holds them, then sets them once more as a user would (so that controls which act on a change
// act), connects the input clips to image files and renders a frame range the way a host does
// (clip preferences, begin sequence, then per frame frames needed, region of definition, is
// identity and render, end sequence). A clip whose file name holds a frame number serves every
// frame the effect asks for, so effects that read other frames (stills, dissolves) see them.
// Output files appear only when every frame rendered: they are written next to their final names
// and renamed at the end, and removed on any failure. A render fails on a failure status, an
// error message or an output wholly in one of the effects' signal colours. Every message the
// effect posts is printed on standard error with its level, on success too, and so is a frame
// the effect passes an input through. Without --output it describes the effect.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "ImageFiles.h"
#include "host/StandInHost.h"

namespace {

using standin::ImageBuffer;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// The most frames of one clip an effect may ask for around a render.
constexpr double kMaxFramesNeeded = 256;

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: vantrel-render BUNDLE [options]\n"
               "  BUNDLE               a <Name>.ofx.bundle directory or a plug-in library file\n"
               "  --host PROFILE       the host to emulate:");
  for (const std::string& name : standin::HostProfile::ShortNames()) {
    std::fprintf(out, " %s", name.c_str());
  }
  std::fprintf(
      out,
      " (default unknown)\n"
      "  --context CONTEXT    one of the effect's contexts (the description lists them): its\n"
      "                       name (OfxImageEffectContextGeneral) or the name without\n"
      "                       OfxImageEffectContext in any case (General, general); default:\n"
      "                       the filter context when the effect has it, else its first\n"
      "  --clip NAME=FILE     the image file of an input clip (.png, .exr, .jpg, .jpeg); a run\n"
      "                       of '#' or a %%d / %%0Nd in FILE stands for the frame number\n"
      "  --param NAME=VALUE   a parameter value: numbers separated by commas, a choice by\n"
      "                       index or option text, a boolean as 0/1/true/false, or text;\n"
      "                       each parameter once. The effect is made with these values, as a\n"
      "                       host opens a project that holds them (a stored analysis too)\n"
      "  --param NAME=@FILE   the value read from a file (less the line ends at its end), for\n"
      "                       values too long for a command line such as storedTransferData\n"
      "  --frames A[-B]       the frames to render (default 0)\n"
      "  --depth DEPTH        byte, short or float: the depth the effect renders in\n"
      "                       (default: the depth of the first clip's file)\n"
      "  --bits 8|16          the bits per channel of PNG output (default: 8 for byte, else 16)\n"
      "  --output FILE, -o    the output file (.png or .exr), with a frame number pattern when\n"
      "                       more than one frame is rendered\n"
      "Without --output the effect is described: identity, contexts, depths, clips, and each\n"
      "parameter's value, default, range, page and options.\n"
      "Exit status: 0 rendered, 1 failed (the reason on standard error), 2 bad command line.\n"
      "Every message the effect posts is printed on standard error with its level, and so\n"
      "is a frame the effect passes an input through unrendered (one under 32 pixels wide).\n"
      "A value outside a parameter's range is clamped to it; an output left wholly in one of\n"
      "the effects' failure colours is a failed render.\n");
}

std::string Join(const std::vector<std::string>& items) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + items[i];
  return s;
}

bool Failed(OfxStatus status) { return status != kOfxStatOK && status != kOfxStatReplyDefault; }

std::string Lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A context's name without the standard's prefix ("General" for OfxImageEffectContextGeneral),
// or "" for a name without it.
std::string ShortContextName(const std::string& context) {
  const std::string prefix = "OfxImageEffectContext";
  if (context.size() <= prefix.size() || context.compare(0, prefix.size(), prefix) != 0) return "";
  return context.substr(prefix.size());
}

// The context of the effect's that --context names: its name, or its short name in any case;
// "" when it names none of them.
std::string ContextNamed(const std::string& text, const std::vector<std::string>& contexts) {
  for (const std::string& c : contexts) {
    const std::string shortName = ShortContextName(c);
    if (text == c || (!shortName.empty() && Lowercase(text) == Lowercase(shortName))) return c;
  }
  return "";
}

// ---- Command line -----------------------------------------------------------------------------

struct Options {
  std::string bundle;
  std::string hostName = "unknown";
  std::string context;
  std::vector<std::pair<std::string, std::string>> clips;  // in order given
  std::vector<std::pair<std::string, std::string>> params; // in order given
  int firstFrame = 0;
  int lastFrame = 0;
  std::string depth; // "" : from the first clip
  int bits = 0;      // 0 : from the depth
  std::string output;
};

bool ParseInt(const std::string& text, int* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != 0 || v < -1000000000L || v > 1000000000L) return false;
  *value = static_cast<int>(v);
  return true;
}

bool SplitAssignment(const std::string& text, std::pair<std::string, std::string>* out) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) return false;
  *out = {text.substr(0, equals), text.substr(equals + 1)};
  return true;
}

// "A" or "A-B" (A may be negative).
bool ParseFrames(const std::string& text, int* first, int* last) {
  const size_t dash = text.find('-', 1);
  if (dash == std::string::npos) {
    if (!ParseInt(text, first)) return false;
    *last = *first;
    return true;
  }
  return ParseInt(text.substr(0, dash), first) && ParseInt(text.substr(dash + 1), last) &&
         *first <= *last;
}

// Parses the command line; 0 to go on, else the exit code.
int ParseOptions(int argc, char** argv, Options* o) {
  auto usage = [](const std::string& why) {
    std::fprintf(stderr, "vantrel-render: %s\n", why.c_str());
    Usage(stderr);
    return kExitUsage;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return -1;
    } else if (arg == "--host") {
      if (!value(&o->hostName)) return usage("--host needs a profile");
    } else if (arg == "--context") {
      if (!value(&o->context) || o->context.empty()) return usage("--context needs a context name");
    } else if (arg == "--clip" || arg == "--param") {
      std::pair<std::string, std::string> assignment;
      if (!value(&v) || !SplitAssignment(v, &assignment)) {
        return usage(arg + " needs NAME=" + (arg == "--clip" ? "FILE" : "VALUE"));
      }
      (arg == "--clip" ? o->clips : o->params).push_back(assignment);
    } else if (arg == "--frames") {
      if (!value(&v) || !ParseFrames(v, &o->firstFrame, &o->lastFrame)) {
        return usage("--frames needs A or A-B with A <= B");
      }
    } else if (arg == "--depth") {
      if (!value(&v)) return usage("--depth needs byte, short or float");
      if (v == "byte")
        o->depth = kOfxBitDepthByte;
      else if (v == "short")
        o->depth = kOfxBitDepthShort;
      else if (v == "float")
        o->depth = kOfxBitDepthFloat;
      else
        return usage("unknown depth '" + v + "' (byte, short or float)");
    } else if (arg == "--bits") {
      if (!value(&v) || !ParseInt(v, &o->bits) || (o->bits != 8 && o->bits != 16)) {
        return usage("--bits needs 8 or 16");
      }
    } else if (arg == "--output" || arg == "-o") {
      if (!value(&o->output) || o->output.empty()) return usage(arg + " needs a file");
    } else if (!arg.empty() && arg[0] != '-' && o->bundle.empty()) {
      o->bundle = arg;
    } else {
      return usage("unexpected argument '" + arg + "'");
    }
  }
  if (o->bundle.empty()) return usage("no bundle given");
  return 0;
}

// ---- Frame number patterns --------------------------------------------------------------------

// Where the frame number goes in a file name: a run of '#' (its length is the width) or a
// printf-like %d / %0Nd. The name itself is never used as a format.
struct Pattern {
  bool present = false;
  size_t at = 0;
  size_t length = 0;
  int width = 0;
};

Pattern FindPattern(const std::string& name) {
  Pattern p;
  const size_t hash = name.find('#');
  if (hash != std::string::npos) {
    size_t end = hash;
    while (end < name.size() && name[end] == '#') ++end;
    return {true, hash, end - hash, static_cast<int>(end - hash)};
  }
  for (size_t i = name.find('%'); i != std::string::npos; i = name.find('%', i + 1)) {
    size_t j = i + 1;
    int width = 0;
    while (j < name.size() && name[j] >= '0' && name[j] <= '9' && width < 100) {
      width = width * 10 + (name[j] - '0');
      ++j;
    }
    if (j < name.size() && name[j] == 'd') return {true, i, j + 1 - i, width};
  }
  return p;
}

std::string FrameFile(const std::string& name, int frame) {
  const Pattern p = FindPattern(name);
  if (!p.present) return name;
  char number[128];
  std::snprintf(number, sizeof number, "%0*d", p.width, frame);
  return name.substr(0, p.at) + number + name.substr(p.at + p.length);
}

// ---- Parameters -------------------------------------------------------------------------------

bool ParseNumbers(const std::string& text, std::vector<double>* numbers) {
  numbers->clear();
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(item.c_str(), &end);
    if (item.empty() || *end != 0 || errno != 0 || !std::isfinite(v)) return false;
    numbers->push_back(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

// The largest file a --param value is read from: far above any stored text (a few hundred KB),
// far below what would strain the machine.
constexpr long kMaxValueFileBytes = 16L << 20;

// The text of a --param value: as given, or the contents of the file named after an '@' less the
// line ends at its end (as a shell's $(cat FILE) gives them); false with a reason.
bool GivenText(const std::string& given, std::string* text, std::string* why) {
  if (given.empty() || given[0] != '@') {
    *text = given;
    return true;
  }
  const std::string path = given.substr(1);
  if (path.empty()) {
    *why = "'@' needs a file name";
    return false;
  }
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  text->clear();
  char buffer[65536];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, file.get())) {
    if (long(text->size() + n) > kMaxValueFileBytes) {
      *why = path + ": more than " + std::to_string(kMaxValueFileBytes) + " bytes";
      return false;
    }
    text->append(buffer, n);
  }
  if (std::ferror(file.get())) {
    *why = path + ": " + std::strerror(errno);
    return false;
  }
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return true;
}

// The value a user would enter for the parameter; false with a reason.
bool ParamValueFromText(const standin::Param& param, const std::string& text,
                        standin::ParamValue* value, std::string* why) {
  const standin::ParamTypeInfo& type = param.type();
  value->numbers.clear();
  value->text.clear();
  if (type.dimension == 0) {
    *why = "a " + std::string(type.name) + " has no value";
    return false;
  }
  if (type.text) {
    value->text = text;
    return true;
  }
  if (type.kind == standin::ParamKind::kBoolean) {
    if (text == "1" || text == "true" || text == "on" || text == "yes")
      value->numbers = {1};
    else if (text == "0" || text == "false" || text == "off" || text == "no")
      value->numbers = {0};
    else {
      *why = "a boolean is 0, 1, true or false";
      return false;
    }
    return true;
  }
  if (type.kind == standin::ParamKind::kChoice) {
    const std::vector<std::string> options = param.properties().strings(kOfxParamPropChoiceOption);
    for (size_t i = 0; i < options.size(); ++i) {
      if (options[i] == text) {
        value->numbers = {double(i)};
        return true;
      }
    }
    int index = -1;
    if (ParseInt(text, &index) && index >= 0 && size_t(index) < options.size()) {
      value->numbers = {double(index)};
      return true;
    }
    *why = "the choices are " + Join(options) + " (or their index)";
    return false;
  }
  if (!ParseNumbers(text, &value->numbers) ||
      value->numbers.size() != static_cast<size_t>(type.dimension)) {
    *why = "expected " + std::to_string(type.dimension) + " number" +
           (type.dimension > 1 ? "s separated by commas" : "");
    return false;
  }
  if (type.integer) {
    for (double n : value->numbers) {
      if (n != std::floor(n)) {
        *why = "expected whole numbers";
        return false;
      }
    }
  }
  return true;
}

// An integer parameter's value, once clamped to the declared range, must travel as an int.
bool FitsTheType(const standin::Param& param, const standin::ParamValue& value) {
  if (!param.type().integer) return true;
  for (double n : value.numbers) {
    if (std::fabs(n) > 2147483647.0) return false;
  }
  return true;
}

// A numeric property of a parameter (int or double) as doubles; empty when absent.
std::vector<double> NumberProperty(const standin::Param& param, const char* name) {
  const standin::PropertySet& p = param.properties();
  if (!p.has(name)) return {};
  if (p.type(name) == standin::PropType::kInt) {
    const std::vector<int> ints = p.ints(name);
    return std::vector<double>(ints.begin(), ints.end());
  }
  if (p.type(name) == standin::PropType::kDouble) return p.doubles(name);
  return {};
}

bool HasRange(const standin::ParamTypeInfo& type) {
  return type.dimension > 0 && !type.text && type.kind != standin::ParamKind::kBoolean &&
         type.kind != standin::ParamKind::kChoice;
}

// The shortest text that reads back as the same number.
std::string NumberText(double v) {
  char number[32];
  for (int precision = 6; precision <= 17; ++precision) {
    std::snprintf(number, sizeof number, "%.*g", precision, v);
    if (std::strtod(number, nullptr) == v) break;
  }
  return number;
}

std::string NumbersText(const std::vector<double>& numbers, const char* separator) {
  std::string s;
  for (size_t i = 0; i < numbers.size(); ++i) s += (i ? separator : "") + NumberText(numbers[i]);
  return s;
}

// Clamps a value to the parameter's declared range, as hosts do with what a user types; true
// when a number changed.
bool ClampToRange(const standin::Param& param, standin::ParamValue* value) {
  if (!HasRange(param.type())) return false;
  const std::vector<double> low = NumberProperty(param, kOfxParamPropMin);
  const std::vector<double> high = NumberProperty(param, kOfxParamPropMax);
  bool clamped = false;
  for (size_t i = 0; i < value->numbers.size(); ++i) {
    double& v = value->numbers[i];
    if (i < low.size() && v < low[i]) v = low[i], clamped = true;
    if (i < high.size() && v > high[i]) v = high[i], clamped = true;
  }
  return clamped;
}

// The frame whose file serves a time: the nearest, halves rounding up.
double NearestFrame(double time) { return std::floor(time + 0.5); }

// The signal colours the effects paint over their whole output when a render fails while
// reporting success: invalid inputs, views or statistics that cannot be matched, an abort, a
// failed copy.
struct FailureColour {
  float rgba[4];
  const char* name;
};
constexpr FailureColour kFailureColours[] = {
    {{1.0f, 0.0f, 0.0f, 1.0f}, "red (invalid input)"},
    {{0.0f, 0.0f, 1.0f, 0.0f}, "transparent blue (the images cannot be matched)"},
    {{0.9f, 0.6f, 0.0f, 1.0f}, "orange (aborted)"},
    {{0.5f, 0.0f, 0.0f, 0.5f}, "dark red (the copy failed)"},
};

// True when a sample is the value a colour component takes at the image's depth: exactly for
// float, within the rounding of the conversion for integers.
template <class T> bool SampleIs(T sample, float value, double maximum) {
  if constexpr (std::is_same_v<T, float>) {
    return sample == value;
  } else {
    return std::fabs(double(sample) - double(value) * maximum) < 1.0;
  }
}

template <class T> const char* UniformFailureColour(const ImageBuffer& image, double maximum) {
  if (image.width <= 0 || image.height <= 0 || image.channels() != 4) return nullptr;
  const T* first = image.at<T>(image.x1, image.y1);
  const FailureColour* match = nullptr;
  for (const FailureColour& colour : kFailureColours) {
    bool same = true;
    for (int c = 0; c < 4; ++c) same = same && SampleIs(first[c], colour.rgba[c], maximum);
    if (same) match = &colour;
  }
  if (!match) return nullptr;
  for (int y = 0; y < image.height; ++y) {
    const T* p = image.at<T>(image.x1, image.y1 + y);
    for (int i = 0; i < image.width * 4; ++i) {
      if (std::memcmp(&p[i], &first[i % 4], sizeof(T)) != 0) return nullptr;
    }
  }
  return match->name;
}

// The failure colour an output holds over its whole window, or null.
const char* FailureColourOf(const ImageBuffer& image) {
  if (image.depth == kOfxBitDepthByte) return UniformFailureColour<uint8_t>(image, 255.0);
  if (image.depth == kOfxBitDepthShort) return UniformFailureColour<uint16_t>(image, 65535.0);
  if (image.depth == kOfxBitDepthFloat) return UniformFailureColour<float>(image, 1.0);
  return nullptr;
}

// A message type as a level: "OfxMessageWarning" as "warning"; a type of the effect's own as it
// came.
std::string MessageLevel(const std::string& type) {
  const std::string prefix = "OfxMessage";
  if (type.size() <= prefix.size() || type.compare(0, prefix.size(), prefix) != 0) {
    return type.empty() ? "message" : type;
  }
  return Lowercase(type.substr(prefix.size()));
}

// ---- Output files -----------------------------------------------------------------------------

// Files written under temporary names, renamed together at the end, removed otherwise.
class PendingFiles {
public:
  ~PendingFiles() {
    for (const auto& [temporary, final] : files_) std::remove(temporary.c_str());
  }
  // The temporary name keeps the final name's extension, which says the file's format.
  std::string add(const std::string& final) {
    size_t dot = final.find_last_of('.');
    const size_t slash = final.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
      dot = final.size();
    }
    const std::string temporary = final.substr(0, dot) + ".partial-" + std::to_string(getpid()) +
                                  "-" + std::to_string(files_.size()) + final.substr(dot);
    files_.push_back({temporary, final});
    return temporary;
  }
  bool commit(std::string* error) {
    for (const auto& [temporary, final] : files_) {
      if (std::rename(temporary.c_str(), final.c_str()) != 0) {
        *error = final + ": " + std::strerror(errno);
        return false;
      }
    }
    files_.clear();
    return true;
  }

private:
  std::vector<std::pair<std::string, std::string>> files_;
};

// ---- The run ----------------------------------------------------------------------------------

class Run {
public:
  explicit Run(const Options& options) : o_(options) {}
  int execute();

private:
  int fail(const std::string& what) {
    std::fprintf(stderr, "vantrel-render: %s\n", what.c_str());
    printMessages();
    return kExitFailure;
  }
  // Prints the messages the effect posted since the last call, each with its level, so that a
  // warning reaches the user on a render that succeeds too.
  void printMessages() {
    const auto messages = host_ ? host_->messages() : std::vector<standin::MessageRecord>();
    for (size_t i = reported_; i < messages.size(); ++i) {
      std::fprintf(stderr, "vantrel-render: %s: %s\n", MessageLevel(messages[i].type).c_str(),
                   messages[i].text.c_str());
    }
    reported_ = messages.size();
  }
  int failStatus(const std::string& what, OfxStatus status) {
    return fail(what + " failed with status " + std::to_string(status));
  }
  // A load the effect refused in the host emulated: where other hosts' profiles load it (and it
  // then declares a context to render in), the effect is made for those, and the user is told
  // which --host values they are.
  int failLoad(OfxStatus status);
  // The --host values under whose profiles the effect loads and declares a context to render
  // in, found by loading it under each. Each profile's host runs alone, as the stand-in's suites
  // want it: the run's own plug-in and host are let go first, their messages printed.
  std::vector<std::string> profilesWithAContext();
  // Sets the context: the one of the effect's that --context names (else 2, the effect's
  // contexts listed), or the effect's default one. 0, or the exit code once it has said why.
  int chooseContext(const std::vector<std::string>& contexts);
  int describe();
  int render();
  // The steps of a render; each answers 0, or the exit code once it has said why.
  // The clips given against the context's inputs.
  int checkClips();
  // The values of the command line, read and checked, set on the instance before its
  // create-instance action as a project's values are (once each, a repeated one refused).
  int setProjectValues();
  // The same values set once more as a user's edits, which the effect answers as it answers
  // a user (a selector keys its choice, say).
  int editParameters();
  // Asks the effect's clip preferences with the first frame's images connected; the colour
  // storage it asks of the output.
  int clipPreferences(const std::map<std::string, std::shared_ptr<ImageBuffer>>& images,
                      std::string* outputPremultiplication);
  // The pixels a frame's output covers: the effect's region of definition in whole pixels, within
  // the size limits.
  int renderWindow(int frame, OfxRectI* window);
  // The output of a frame: the input the effect passes through, or a render of the window that
  // neither failed nor reported a failure.
  int renderFrame(int frame, const OfxRectI& window,
                  const std::map<std::string, std::shared_ptr<ImageBuffer>>& images,
                  const std::string& outputPremultiplication, std::shared_ptr<ImageBuffer>* output);
  // Writes a frame's output under a temporary name, renamed with the others at the end.
  int writeFrame(int frame, const ImageBuffer& image, int bits, PendingFiles* pending);
  // The images of every clip for a frame, converted to the render depth.
  int loadFrame(int frame, std::map<std::string, std::shared_ptr<ImageBuffer>>* images);
  // One clip's image at a frame, converted to the render depth.
  int loadClipFrame(const std::string& clip, const std::string& file, int frame,
                    std::shared_ptr<ImageBuffer>* image);
  // Connects the clips for a render at frame: a clip whose file names a frame number serves
  // the other frames the effect asks for too (stills, dissolves), read from their files.
  int connectClips(int frame, const std::map<std::string, std::shared_ptr<ImageBuffer>>& images);
  // A clip's image at a time: what the clip serves there, else its file at the nearest frame.
  int clipImageAt(const std::string& clip, double time,
                  const std::map<std::string, std::shared_ptr<ImageBuffer>>& images,
                  std::shared_ptr<ImageBuffer>* image);

  const Options& o_;
  std::unique_ptr<standin::Host> host_;
  std::unique_ptr<standin::Plugin> plugin_;
  std::unique_ptr<standin::Instance> instance_;
  std::string context_;
  std::string depth_;
  std::map<std::string, std::pair<int, int>> sizes_;                // each clip's first size
  std::vector<std::pair<std::string, standin::ParamValue>> values_; // the command line's
  size_t reported_ = 0;
};

int Run::execute() {
  standin::HostProfile profile;
  if (!standin::HostProfile::FromShortName(o_.hostName, &profile)) {
    std::fprintf(stderr, "vantrel-render: unknown host profile '%s'\n", o_.hostName.c_str());
    Usage(stderr);
    return kExitUsage;
  }
  if (!o_.output.empty()) {
    const vantrel_render::FileFormat outputFormat = vantrel_render::FormatOfPath(o_.output);
    if (outputFormat == vantrel_render::FileFormat::kUnknown) {
      return fail(o_.output + ": unknown image format (use .png or .exr)");
    }
    if (outputFormat == vantrel_render::FileFormat::kJpeg) {
      return fail(o_.output + ": JPEG is read only; write .png or .exr");
    }
    if (o_.lastFrame > o_.firstFrame && !FindPattern(o_.output).present) {
      return fail(o_.output + ": several frames need a frame number pattern (# or %0Nd)");
    }
    for (const auto& [clip, file] : o_.clips) {
      if (vantrel_render::FormatOfPath(file) == vantrel_render::FileFormat::kUnknown) {
        return fail(file + ": unknown image format (use .png, .exr, .jpg or .jpeg)");
      }
    }
  }

  host_ = std::make_unique<standin::Host>(profile);
  std::string error;
  plugin_ = host_->loadPlugin(o_.bundle, &error);
  if (!plugin_) return fail(error);
  OfxStatus status = plugin_->load();
  if (Failed(status)) return failLoad(status);
  status = plugin_->describe();
  if (Failed(status)) return failStatus("describe", status);
  const int chosen = chooseContext(
      plugin_->descriptor()->properties().strings(kOfxImageEffectPropSupportedContexts));
  if (chosen != 0) return chosen;
  status = plugin_->describeInContext(context_);
  if (Failed(status)) return failStatus("describe in context " + context_, status);
  // A host opening a project gives the new instance the project's values before its
  // create-instance action, where the effects read what they keep (a stored analysis).
  instance_ = std::make_unique<standin::Instance>(*plugin_, *plugin_->contextDescriptor(context_),
                                                  context_);
  if (int result = setProjectValues()) return result;
  const OfxStatus created = instance_->create();
  if (Failed(created)) {
    instance_.reset();
    return failStatus("create instance", created);
  }
  if (int result = editParameters()) return result;

  const int result = o_.output.empty() ? describe() : render();
  instance_.reset();
  status = plugin_->unload();
  if (result == 0 && Failed(status)) return failStatus("unload", status);
  printMessages();
  return result;
}

std::vector<std::string> Run::profilesWithAContext() {
  printMessages();
  instance_.reset();
  plugin_.reset();
  host_.reset();
  reported_ = 0;
  std::vector<std::string> loading;
  for (const std::string& name : standin::HostProfile::ShortNames()) {
    standin::HostProfile profile;
    if (!standin::HostProfile::FromShortName(name, &profile)) continue;
    standin::Host host(profile);
    std::unique_ptr<standin::Plugin> plugin = host.loadPlugin(o_.bundle);
    if (plugin && !Failed(plugin->load()) && !Failed(plugin->describe()) &&
        !plugin->descriptor()->properties().strings(kOfxImageEffectPropSupportedContexts).empty())
      loading.push_back(name);
  }
  return loading;
}

// "a", "a or b", "a, b or c".
std::string Alternatives(const std::vector<std::string>& items) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) {
    s += (i == 0 ? "" : i + 1 == items.size() ? " or " : ", ") + items[i];
  }
  return s;
}

int Run::failLoad(OfxStatus status) {
  const std::string effect = plugin_->record().pluginIdentifier;
  const std::vector<std::string> loading = profilesWithAContext();
  if (loading.empty()) return failStatus("load", status);
  return fail(effect + " loads only in the hosts it is made for, which the '" + o_.hostName +
              "' profile is not; it loads with --host " + Alternatives(loading));
}

int Run::chooseContext(const std::vector<std::string>& contexts) {
  if (contexts.empty()) {
    // Loaded, but made for other hosts all the same (VantrelColor under Fusion's profile).
    const std::string effect = plugin_->record().pluginIdentifier;
    const std::vector<std::string> declaring = profilesWithAContext();
    if (declaring.empty()) return fail("the effect supports no context");
    return fail(effect + " declares no context to render in under the '" + o_.hostName +
                "' profile; it loads and declares one with --host " + Alternatives(declaring));
  }
  if (!o_.context.empty()) {
    context_ = ContextNamed(o_.context, contexts);
    if (!context_.empty()) return 0;
    std::string named;
    for (const std::string& c : contexts) {
      const std::string shortName = ShortContextName(c);
      named += (named.empty() ? "" : ", ") + c + (shortName.empty() ? "" : " (" + shortName + ")");
    }
    std::fprintf(stderr, "vantrel-render: the effect has no context '%s'; its contexts are %s\n",
                 o_.context.c_str(), named.c_str());
    printMessages();
    return kExitUsage;
  }
  for (const std::string& c : contexts) {
    if (c == kOfxImageEffectContextFilter) context_ = c;
  }
  if (context_.empty()) context_ = contexts.front();
  return 0;
}

std::string ValueText(const standin::Param& p, const standin::ParamValue& v) {
  if (p.type().text) return "\"" + v.text + "\"";
  return NumbersText(v.numbers, ",");
}

// The clips of the instance's context, optional ones marked, for messages.
std::string ClipList(standin::Instance& instance) {
  std::vector<std::string> names;
  for (const auto& c : instance.effect().clips()) {
    if (c->isOutput()) continue;
    names.push_back(c->name() +
                    (c->properties().intValue(kOfxImageClipPropOptional) ? " (optional)" : ""));
  }
  return names.empty() ? "none" : Join(names);
}

// Each parameter with what a user needs to write a --param line for it: its value in the
// --param form, default, range, the page it is on, and a choice's options with their indices.
int Run::describe() {
  standin::PropertySet& d = plugin_->descriptor()->properties();
  std::printf("identifier  %s\n", plugin_->record().pluginIdentifier);
  std::printf("version     %u.%u (%s)\n", plugin_->record().pluginVersionMajor,
              plugin_->record().pluginVersionMinor, d.stringValue(kOfxPropVersionLabel).c_str());
  std::printf("label       %s\n", d.stringValue(kOfxPropLabel).c_str());
  std::printf("grouping    %s\n", d.stringValue(kOfxImageEffectPluginPropGrouping).c_str());
  std::printf("contexts    %s\n", Join(d.strings(kOfxImageEffectPropSupportedContexts)).c_str());
  std::printf("depths      %s\n", Join(d.strings(kOfxImageEffectPropSupportedPixelDepths)).c_str());
  std::printf("context     %s\n", context_.c_str());
  for (const auto& c : instance_->effect().clips()) {
    standin::PropertySet& p = c->properties();
    std::printf("clip        %s%s: %s\n", c->name().c_str(),
                p.intValue(kOfxImageClipPropOptional) ? " (optional)" : "",
                Join(p.strings(kOfxImageEffectPropSupportedComponents)).c_str());
  }
  const auto& params = instance_->effect().params().params();
  std::map<std::string, std::string> pageOf;
  for (const auto& p : params) {
    if (p->type().kind != standin::ParamKind::kPage) continue;
    for (const std::string& child : p->properties().strings(kOfxParamPropPageChild)) {
      pageOf.emplace(child, p->name());
    }
  }
  for (const auto& p : params) {
    const standin::ParamTypeInfo& type = p->type();
    std::string line = p->name() + " [" + type.name + "]";
    if (type.dimension > 0) line += " " + ValueText(*p, p->staticValue());
    if (type.dimension > 0) line += "  default " + ValueText(*p, p->defaultValue());
    if (HasRange(type)) {
      const std::vector<double> low = NumberProperty(*p, kOfxParamPropMin);
      const std::vector<double> high = NumberProperty(*p, kOfxParamPropMax);
      if (!low.empty() || !high.empty()) {
        line += "  range " + NumbersText(low, ",") + " to " + NumbersText(high, ",");
      }
    }
    const auto page = pageOf.find(p->name());
    if (page != pageOf.end()) line += "  page " + page->second;
    if (p->properties().intValue(kOfxParamPropSecret)) line += "  (secret)";
    std::printf("param       %s\n", line.c_str());
    if (type.kind == standin::ParamKind::kChoice) {
      const std::vector<std::string> options = p->properties().strings(kOfxParamPropChoiceOption);
      for (size_t i = 0; i < options.size(); ++i) {
        std::printf("              %zu  %s\n", i, options[i].c_str());
      }
    }
  }
  return 0;
}

int Run::setProjectValues() {
  for (const auto& [name, given] : o_.params) {
    for (const auto& [earlier, value] : values_) {
      if (earlier == name) return fail("the parameter '" + name + "' is given twice");
    }
    standin::Param* param = instance_->param(name);
    if (!param) return fail("the effect has no parameter '" + name + "'");
    std::string text, why;
    if (!GivenText(given, &text, &why)) return fail("parameter '" + name + "': " + why);
    // A value read from a file is named by its file in what is said of it.
    const std::string shown = given.empty() || given[0] != '@' ? text : given;
    standin::ParamValue value;
    if (!ParamValueFromText(*param, text, &value, &why)) {
      return fail("parameter '" + name + "': '" + shown + "' is not a value: " + why);
    }
    if (ClampToRange(*param, &value)) {
      std::fprintf(stderr,
                   "vantrel-render: parameter '%s': %s is outside its range %s to %s; "
                   "clamped to %s\n",
                   name.c_str(), shown.c_str(),
                   NumbersText(NumberProperty(*param, kOfxParamPropMin), ",").c_str(),
                   NumbersText(NumberProperty(*param, kOfxParamPropMax), ",").c_str(),
                   NumbersText(value.numbers, ",").c_str());
    }
    if (!FitsTheType(*param, value)) {
      return fail("parameter '" + name + "': '" + shown +
                  "' is not a value: expected whole numbers from -2147483647 to 2147483647");
    }
    param->setValue(value);
    values_.emplace_back(name, std::move(value));
  }
  return 0;
}

int Run::editParameters() {
  for (const auto& [name, value] : values_) {
    const OfxStatus status = instance_->userSetParam(name, value, o_.firstFrame);
    if (Failed(status)) return failStatus("setting parameter '" + name + "'", status);
  }
  return 0;
}

int Run::loadClipFrame(const std::string& clip, const std::string& file, int frame,
                       std::shared_ptr<ImageBuffer>* out) {
  const std::string path = FrameFile(file, frame);
  std::string error;
  std::shared_ptr<ImageBuffer> image = vantrel_render::ReadImageFile(path, &error);
  if (!image) return fail(error);
  auto first = sizes_.find(clip);
  if (first == sizes_.end()) {
    sizes_[clip] = {image->width, image->height};
  } else if (first->second != std::make_pair(image->width, image->height)) {
    return fail(path + ": frame " + std::to_string(frame) + " of clip " + clip + " is " +
                std::to_string(image->width) + "x" + std::to_string(image->height) +
                ", its first frame " + std::to_string(first->second.first) + "x" +
                std::to_string(first->second.second));
  }
  if (depth_.empty()) depth_ = image->depth;
  if (image->depth != depth_) image = vantrel_render::ConvertDepth(*image, depth_);
  // Files hold straight colour (PNG, JPEG) or premultiplied colour (OpenEXR).
  image->premultiplication = vantrel_render::FormatOfPath(path) == vantrel_render::FileFormat::kExr
                                 ? kOfxImagePreMultiplied
                                 : kOfxImageUnPreMultiplied;
  *out = image;
  return 0;
}

int Run::loadFrame(int frame, std::map<std::string, std::shared_ptr<ImageBuffer>>* images) {
  for (const auto& [clip, file] : o_.clips) {
    if (int result = loadClipFrame(clip, file, frame, &(*images)[clip])) return result;
  }
  return 0;
}

int Run::connectClips(int frame,
                      const std::map<std::string, std::shared_ptr<ImageBuffer>>& images) {
  standin::PropertySet needed("frames needed");
  const OfxStatus status = instance_->framesNeeded(frame, &needed);
  if (Failed(status)) return failStatus("frames needed of frame " + std::to_string(frame), status);
  for (const auto& [clip, file] : o_.clips) {
    const std::shared_ptr<ImageBuffer>& image = images.at(clip);
    if (!FindPattern(file).present) {
      instance_->clip(clip)->connect(image);
      continue;
    }
    std::map<double, std::shared_ptr<ImageBuffer>> frames{{double(frame), image}};
    const std::vector<double> ranges = needed.doubles(kOfxImageClipPropFrameRange_ + clip);
    for (size_t i = 0; i + 1 < ranges.size(); i += 2) {
      const double first = ranges[i], last = ranges[i + 1];
      // A runaway range is not read file by file.
      if (!(first >= -1e6 && last <= 1e6 && first <= last && last - first < kMaxFramesNeeded)) {
        return fail("the effect asks for frames " + std::to_string(ranges[i]) + " to " +
                    std::to_string(ranges[i + 1]) + " of clip " + clip);
      }
      // The whole frames of the range and its ends, which may lie between frames (a still at
      // time -0.5): each time is served by its nearest frame's file.
      std::vector<double> times{first, last};
      for (double f = std::ceil(first); f <= last; ++f) times.push_back(f);
      for (double t : times) {
        if (frames.count(t)) continue;
        const double nearest = NearestFrame(t);
        auto whole = frames.find(nearest);
        if (whole != frames.end()) {
          frames[t] = whole->second;
          continue;
        }
        std::shared_ptr<ImageBuffer> loaded;
        if (int result = loadClipFrame(clip, file, static_cast<int>(nearest), &loaded)) {
          return result;
        }
        frames[nearest] = loaded;
        frames[t] = loaded;
      }
    }
    instance_->clip(clip)->connectFrames(std::move(frames));
  }
  return 0;
}

int Run::clipImageAt(const std::string& clip, double time,
                     const std::map<std::string, std::shared_ptr<ImageBuffer>>& images,
                     std::shared_ptr<ImageBuffer>* image) {
  std::string file;
  for (const auto& [name, path] : o_.clips) {
    if (name == clip) file = path;
  }
  if (!FindPattern(file).present) {
    *image = images.at(clip);
    return 0;
  }
  if ((*image = instance_->clip(clip)->imageAt(time))) return 0;
  if (!(std::fabs(time) <= 1e6)) {
    return fail("the effect passes clip " + clip + " through at time " + std::to_string(time));
  }
  return loadClipFrame(clip, file, static_cast<int>(NearestFrame(time)), image);
}

int Run::checkClips() {
  // Every clip given is one of the context's inputs, given once, and every input the context
  // requires is given: a file the render would not read is a mistake to report, not to drop.
  const std::string clipsOfContext =
      "the " + context_ + " context's input clips are " + ClipList(*instance_);
  for (size_t i = 0; i < o_.clips.size(); ++i) {
    const std::string& clip = o_.clips[i].first;
    standin::Clip* c = instance_->clip(clip);
    if (!c || c->isOutput()) {
      return fail("the effect has no input clip '" + clip + "' in the " + context_ + " context; " +
                  clipsOfContext);
    }
    for (size_t j = 0; j < i; ++j) {
      if (o_.clips[j].first == clip) return fail("the clip '" + clip + "' is given twice");
    }
  }
  for (const auto& c : instance_->effect().clips()) {
    if (c->isOutput() || c->properties().intValue(kOfxImageClipPropOptional)) continue;
    bool given = false;
    for (const auto& [clip, file] : o_.clips) given = given || clip == c->name();
    if (!given) {
      return fail("the input clip '" + c->name() + "' needs a file (--clip); " + clipsOfContext);
    }
  }
  return 0;
}

int Run::clipPreferences(const std::map<std::string, std::shared_ptr<ImageBuffer>>& images,
                         std::string* outputPremultiplication) {
  // The output's colour is stored as its first input's is, unless the effect says otherwise,
  // as hosts default it.
  standin::PropertySet preferences("clip preferences");
  preferences.declareString(kOfxImageEffectPropPreMultiplication,
                            {o_.clips.empty()
                                 ? std::string(kOfxImagePreMultiplied)
                                 : images.at(o_.clips.front().first)->premultiplication});
  const OfxStatus status = instance_->clipPreferences(&preferences);
  if (Failed(status)) return failStatus("clip preferences", status);
  // The output image says how its colour is stored, as the effect asked; writing a PNG divides
  // premultiplied colour by alpha.
  *outputPremultiplication =
      preferences.stringValue(kOfxImageEffectPropPreMultiplication, 0, kOfxImagePreMultiplied);
  return 0;
}

int Run::renderWindow(int frame, OfxRectI* window) {
  const std::string at = " of frame " + std::to_string(frame);
  OfxRectD rod{};
  const OfxStatus status = instance_->regionOfDefinition(frame, &rod);
  if (Failed(status)) return failStatus("region of definition" + at, status);
  const double left = std::floor(rod.x1), bottom = std::floor(rod.y1);
  const double right = std::ceil(rod.x2), top = std::ceil(rod.y2);
  if (!(right - left >= 1.0 && top - bottom >= 1.0 &&
        right - left <= vantrel_render::kMaxImageSide &&
        top - bottom <= vantrel_render::kMaxImageSide && std::fabs(left) < 1e9 &&
        std::fabs(bottom) < 1e9)) {
    return fail("the effect's region of definition" + at + " is not a usable image size");
  }
  if ((right - left) * (top - bottom) > double(vantrel_render::kMaxImagePixels)) {
    return fail("the effect's region of definition" + at + " is above the budget of " +
                std::to_string(vantrel_render::kMaxImagePixels) + " pixels");
  }
  *window = OfxRectI{int(left), int(bottom), int(right), int(top)};
  return 0;
}

int Run::renderFrame(int frame, const OfxRectI& window,
                     const std::map<std::string, std::shared_ptr<ImageBuffer>>& images,
                     const std::string& outputPremultiplication,
                     std::shared_ptr<ImageBuffer>* output) {
  const std::string at = " of frame " + std::to_string(frame);
  std::string identityClip;
  double identityTime = frame;
  OfxStatus status = instance_->isIdentity(frame, window, &identityClip, &identityTime);
  if (status == kOfxStatOK && images.count(identityClip)) {
    // The effect passes an input through, at the time it names: a host shows that input
    // instead of rendering. Said, since the output is then no match at all.
    std::string input = "clip '" + identityClip + "'";
    if (identityTime != frame) input += " at time " + NumberText(identityTime);
    std::fprintf(stderr,
                 "vantrel-render: notice: frame %d is not rendered: the effect passes %s "
                 "through unchanged\n",
                 frame, input.c_str());
    return clipImageAt(identityClip, identityTime, images, output);
  }
  if (Failed(status)) return failStatus("is identity" + at, status);
  std::shared_ptr<ImageBuffer> result =
      ImageBuffer::Create(window.x2 - window.x1, window.y2 - window.y1, depth_,
                          kOfxImageComponentRGBA, 0, false, window.x1, window.y1);
  if (!result) return fail("cannot make the output image" + at);
  result->premultiplication = outputPremultiplication;
  instance_->setOutput(result);
  const size_t before = host_->messages().size();
  status = instance_->render(frame, &window);
  if (status != kOfxStatOK) return failStatus("render" + at, status);
  // The working memory the instance keeps for its next frame, and the freed blocks the host
  // keeps, serve no further frame after the last: given back before the frame is converted
  // and written, they would otherwise stay resident beside it. A purge is advice to the
  // effect, so what it answers changes nothing.
  if (frame == o_.lastFrame) instance_->purgeCaches();
  // Effects report a failed render with an error message, or with a signal colour over the
  // whole output and a status of success so that a host keeps going.
  const auto messages = host_->messages();
  for (size_t i = before; i < messages.size(); ++i) {
    if (messages[i].type == kOfxMessageError || messages[i].type == kOfxMessageFatal) {
      return fail("render" + at + " reported an error");
    }
  }
  if (const char* failure = FailureColourOf(*result)) {
    return fail("render" + at + " painted the whole output in the effects' failure colour " +
                failure);
  }
  printMessages();
  *output = std::move(result);
  return 0;
}

int Run::writeFrame(int frame, const ImageBuffer& image, int bits, PendingFiles* pending) {
  const std::string file = FrameFile(o_.output, frame);
  const std::string temporary = pending->add(file);
  std::string error;
  // PNG holds straight colour, OpenEXR premultiplied.
  if (!vantrel_render::WriteImageFileAsStored(temporary, image, bits, &error)) {
    // Name the file the user asked for, not the temporary one.
    if (error.compare(0, temporary.size(), temporary) == 0) {
      error = file + error.substr(temporary.size());
    }
    return fail(error);
  }
  return 0;
}

int Run::render() {
  if (int result = checkClips()) return result;
  depth_ = o_.depth;

  // The first frame's images fix the render depth and connect the clips before the host asks
  // for clip preferences.
  std::map<std::string, std::shared_ptr<ImageBuffer>> images;
  if (int result = loadFrame(o_.firstFrame, &images)) return result;
  if (depth_.empty()) depth_ = kOfxBitDepthFloat;
  const int bits = o_.bits ? o_.bits : depth_ == kOfxBitDepthByte ? 8 : 16;
  for (const auto& [clip, image] : images) instance_->clip(clip)->connect(image);
  std::string outputPremultiplication;
  if (int result = clipPreferences(images, &outputPremultiplication)) return result;
  OfxStatus status = instance_->beginSequenceRender(o_.firstFrame, o_.lastFrame);
  if (Failed(status)) return failStatus("begin sequence render", status);

  PendingFiles pending;
  for (int frame = o_.firstFrame; frame <= o_.lastFrame; ++frame) {
    if (frame != o_.firstFrame) {
      images.clear();
      if (int result = loadFrame(frame, &images)) return result;
    }
    if (int result = connectClips(frame, images)) return result;
    OfxRectI window{};
    if (int result = renderWindow(frame, &window)) return result;
    std::shared_ptr<ImageBuffer> output;
    if (int result = renderFrame(frame, window, images, outputPremultiplication, &output)) {
      return result;
    }
    if (int result = writeFrame(frame, *output, bits, &pending)) return result;
  }
  status = instance_->endSequenceRender(o_.firstFrame, o_.lastFrame);
  if (Failed(status)) return failStatus("end sequence render", status);
  std::string error;
  if (!pending.commit(&error)) return fail(error);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseOptions(argc, argv, &options);
  if (parsed < 0) return 0;
  if (parsed > 0) return parsed;
  // Images within the size limits can still be more than the machine has: a clear failure,
  // not an abort.
  try {
    Run run(options);
    return run.execute();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "vantrel-render: not enough memory for the images of this render\n");
    return kExitFailure;
  }
}
