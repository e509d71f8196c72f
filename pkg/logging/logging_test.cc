/*
 * Checks the logger from its public calls down to the bytes written, covering line formats,
 * levels, caller locations, context fields, panic and fatal endings, and rotating files. The
 * fixture points the process-wide logger at an in-memory writer, so a test logs, then compares the
 * captured lines. Format, level and outputs are shared by the whole process, which is why the
 * fixture sets them again before each of its tests. Behaviour that ends the process or writes to
 * the standard streams runs in a forked child, whose exit code and output files the parent then
 * inspects.
 */
#include "pkg/logging/logging.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/logging/rotating_file.h"

namespace vexmor::logging {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace fs = std::filesystem;

// Expected paths are relative to the repository root, so this value must follow the file if it
// moves. The function prefix below has no part for the anonymous namespace, because the trimmer
// removes it.
constexpr const char* kThisFile = "pkg/logging/logging_test.cc";
constexpr const char* kThisFunc = "vexmor::logging::";

// Keeps lines in memory in the order they arrive. The mutex matters because log calls may come
// from other threads, and Lines() returns a copy so that callers can look at it without the lock.
class CaptureWriter final : public LineWriter {
 public:
  explicit CaptureWriter(bool terminal = false) : terminal_(terminal) {}
  vexmor::Error WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  bool IsTerminal() const override { return terminal_; }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The only line written, with its time replaced by "T" after checking it is RFC 3339.
  std::string Only() {
    // Lines() takes the lock itself, so this method must not hold it. The size check does not stop
    // the test, hence the separate guard for an empty list before front().
    auto lines = Lines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "" : WithoutTime(lines.front());
  }

  static std::string WithoutTime(const std::string& line) {
    std::smatch m;
    // Group 1 keeps the key, separator and opening quote, and group 2 is the value up to a quote,
    // space or bracket, so both time="..." and "time":"..." keep their punctuation. The leftmost
    // match wins: a field such as uptime placed before the real time would be taken instead.
    static const std::regex kTime(R"(("?time"?[=:]"?)([^" \]]+))");
    // A line without a time comes back unchanged, so the caller's comparison fails and shows it.
    if (!std::regex_search(line, m, kTime)) return line;
    EXPECT_TRUE(text::ParseRFC3339(m[2].str()).has_value()) << line;
    return m.prefix().str() + m[1].str() + "T" + m.suffix().str();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  const bool terminal_;
};

std::string Caller(unsigned line) { return fmt::format("{}:{}", kThisFile, line); }

class LoggingTest : public ::testing::Test {
 protected:
  // NO_COLOR is cleared before the format is set because the colour test leaves it set. Setting
  // the plain text format also replaces the JSON format or caller hook that an earlier test may
  // have installed.
  void SetUp() override {
    unsetenv("NO_COLOR");
    SetOutputFormat("text");
    SetLevel("info");
    SetOutputWriters({capture_});
  }
  std::shared_ptr<CaptureWriter> capture_ = std::make_shared<CaptureWriter>();
};

TEST_F(LoggingTest, TextLineHasFixedKeysThenSortedQuotedFields) {
  const auto log = ContextUnavailable().WithFields(
      {{"b", "two words"}, {"a", 1}, {"empty", ""}, {"path", "/x/y-z.txt"}, {"msg", "clash"}, {"ok", true}});
  // The offset ties this to the very next line. Putting anything between the two makes the
  // expected caller wrong.
  const unsigned line = __LINE__ + 1;
  log.Info("hello world");
  // The fixed keys come first, then the fields by name. A field called msg would clash with a
  // fixed key, so it becomes fields.msg and sorts under f, between empty and ok. Empty values and
  // values with spaces are quoted, while a plain path is not.
  EXPECT_EQ(capture_->Only(),
            fmt::format("time=\"T\" level=info msg=\"hello world\" "
                        "func=\"{}LoggingTest_TextLineHasFixedKeysThenSortedQuotedFields_Test::TestBody\" "
                        "file=\"{}\" a=1 b=\"two words\" empty=\"\" fields.msg=clash ok=true path=/x/y-z.txt\n",
                        kThisFunc, Caller(line)));
}

TEST_F(LoggingTest, JSONLineIsOneObjectWithSortedKeys) {
  // Upper case on purpose: format names are matched without regard to case.
  SetOutputFormat("JSON");
  const auto log = ContextUnavailable()
                       .WithError(errors::New("boom \"x\""))
                       .WithFields({{"html", "<a&b>"}, {"n", -3}, {"ratio", 0.5}, {"big", 1e21}, {"level", "x"}});
  const unsigned line = __LINE__ + 1;
  log.Warnf("took {} tries", 3);
  EXPECT_EQ(capture_->Only(),
            fmt::format("{{\"big\":1e+21,\"error\":\"boom \\\"x\\\"\",\"fields.level\":\"x\",\"file\":\"{}\","
                        "\"func\":\"{}LoggingTest_JSONLineIsOneObjectWithSortedKeys_Test::TestBody\","
                        "\"html\":\"\\u003ca\\u0026b\\u003e\",\"level\":\"warning\",\"msg\":\"took 3 tries\","
                        "\"n\":-3,\"ratio\":0.5,\"time\":\"T\"}}\n",
                        Caller(line), kThisFunc));
}

TEST_F(LoggingTest, DurationFieldsBecomeNanosecondsAndText) {
  // One duration arrives through the context and the other through the logger, to show that both
  // routes expand it into two fields.
  const Context ctx = AddFields(Context{}, {{"wait", 2min}});
  FromContext(ctx).WithField("took", 1500ms).Info("done");
  const std::string line = capture_->Only();
  // 1500ms is 1.5 s, or 1500000000 ns, and 2min is 120 s, or 120000000000 ns. The readable form
  // goes under the same key with _str added.
  EXPECT_THAT(line, HasSubstr(" took=1500000000 took_str=1.5s wait=120000000000 wait_str=2m0s\n"));

  SetOutputFormat("json");
  ContextUnavailable().WithFields({{"zero", 0s}}).Info("x");
  EXPECT_THAT(capture_->Lines().back(), HasSubstr("\"zero\":0,\"zero_str\":\"0s\"}"));
}

TEST_F(LoggingTest, MessageJoinsValuesLikeSprintAndFormatsLikeFmt) {
  const auto log = ContextUnavailable();
  // A space goes between two neighbours only when neither is a string. So 1 and 2 are separated,
  // as are 3.5, the duration and the error, but "a" and 1 are not. The blank before the final s
  // belongs to the string itself.
  log.Info("a", 1, 2, "b", 3.5, 1500ms, errors::New("e"), std::string(" s"));
  log.Infof("{}|{:>4}|{}", "x", 7, true);
  const auto lines = capture_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(" msg=\"a1 2b3.5 1.5s e s\" "));
  EXPECT_THAT(lines[1], HasSubstr(" msg=\"x|   7|true\" "));
}

TEST_F(LoggingTest, SetLevelByName) {
  const struct {
    const char* name;
    Level want;
  } cases[] = {
      {"trace", Level::Trace},   {"DEBUG", Level::Debug},  {"Info", Level::Info},
      {"warn", Level::Warn},     {"WARNING", Level::Warn}, {"error", Level::Error},
      {"panic", Level::Panic},   {"fatal", Level::Panic},  // unchanged
      {"verbose", Level::Panic},                           // unchanged
      {"", Level::Panic},                                  // unchanged
  };
  // The level carries over from row to row. The rows marked unchanged expect Panic only because
  // the panic row ran before them, so the order of the table matters.
  for (const auto& c : cases) {
    SetLevel(c.name);
    EXPECT_EQ(GetLevel(), c.want) << c.name;
  }
}

TEST_F(LoggingTest, LinesAboveTheLevelAreDropped) {
  SetLevel("warn");
  // This logger is made before the level is raised to trace further down and still obeys the new
  // level, so the level is looked up at each call and not stored in the logger.
  const auto log = ContextUnavailable();
  log.Trace("t");
  log.Debugf("d {}", 1);
  log.Info("i");
  log.Warning("w");
  log.Error("e");
  log.Log(Level::Info, "li");
  log.Logf(Level::Error, "le");
  EXPECT_FALSE(log.IsInfo());
  EXPECT_TRUE(log.IsWarn());
  EXPECT_TRUE(log.IsError());
  const auto lines = capture_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("level=warning msg=w "));
  EXPECT_THAT(lines[1], HasSubstr("level=error msg=e "));
  EXPECT_THAT(lines[2], HasSubstr("level=error msg=le "));

  SetLevel("trace");
  EXPECT_TRUE(log.IsTracing());
  log.Tracef("now {}", "seen");
  EXPECT_THAT(capture_->Lines().back(), HasSubstr("level=trace msg=\"now seen\""));
}

TEST_F(LoggingTest, CallerIsTheLineThatLoggedFromAnyThread) {
  // Returning an empty function name makes the formatter leave out the func key altogether, while
  // the file part still goes through the normal trimmer.
  SetOutputFormat("text", {WithCallerPrettyfier([](const Frame& f) {
                    return std::pair<std::string, std::string>("", logCallerTrimmer(f).second);
                  })});
  unsigned line = 0;
  std::thread([&] {
    // Written inside the thread and read only after join(), so the two accesses cannot race.
    line = __LINE__ + 1;
    ContextUnavailable().Info("from a thread");
  }).join();
  // The reported caller must be this line, not the place inside the adapter that forwards the
  // call.
  AWSAdapter{ContextUnavailable()}.Logf("WARN", "aws {}", 1);
  const unsigned aws_line = __LINE__ - 1;
  const auto lines = capture_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(fmt::format("msg=\"from a thread\" file=\"{}\"\n", Caller(line))));
  EXPECT_THAT(lines[1], HasSubstr(fmt::format("file=\"{}\"\n", Caller(aws_line))));
  EXPECT_THAT(lines[1], Not(HasSubstr("func=")));
}

TEST(CallerTrimmer, FilesAreRepositoryRelative) {
  // The cases append paths to this without a separator, so the macro's value has to end with a
  // slash.
  const std::string root = VEXMOR_SOURCE_ROOT;
  const struct {
    std::string file;
    std::string want;
  } cases[] = {
      {root + "pkg/kv/store.cc", "pkg/kv/store.cc:7"},
      // A directory of the repository that begins with the product word is not the root.
      {root + "services/vexmorapi/client.cc", "services/vexmorapi/client.cc:7"},
      {"/home/u/vexmor-replication/pkg/kv/store.cc", "pkg/kv/store.cc:7"},
      {"/home/u/VEXMOR/pkg/kv/store.cc", "pkg/kv/store.cc:7"},
      {"/src/vexmorish/a/b.cc", "a/b.cc:7"},
      {"/src/VexMor", ":7"},
      {"/opt/other/x.cc", "opt/other/x.cc:7"},
  };
  // Outside the source root, everything up to and including a directory that begins with the
  // product word, in any case, is cut: /src/vexmorish/a/b.cc gives a/b.cc. If nothing follows that
  // directory, only the line number is left, and a path without such a directory just loses its
  // leading slash.
  for (const auto& c : cases) EXPECT_EQ(logCallerTrimmer({"f", c.file, 7}).second, c.want) << c.file;
}

TEST(CallerTrimmer, FunctionsAreShortQualifiedNames) {
  // The rows cover what has to be stripped: return types, parameters, qualifiers, template
  // arguments and anonymous namespaces. Spaces, commas and parentheses can occur inside those
  // parts, so splitting at the first one would not be enough. For example, the Queue<T>::Push row
  // must lose both <T> and the bracketed tail to give vexmor::x::Queue::Push.
  const struct {
    const char* signature;  // as the compiler's source locations give it
    const char* want;
  } cases[] = {
      {"void vexmor::kv::Store::Get(int) const", "vexmor::kv::Store::Get"},
      {"vexmor::Result<std::shared_ptr<vexmor::block::Adapter> > vexmor::block::factory::{anonymous}::"
       "buildLocalAdapter(const vexmor::Context&, const vexmor::block::params::Local&)",
       "vexmor::block::factory::buildLocalAdapter"},
      {"int main()", "main"},
      {"f", "f"},
      {"const char* vexmor::x::Name()", "vexmor::x::Name"},
      {"vexmor::x::Foo::Foo(std::string)", "vexmor::x::Foo::Foo"},
      // Template arguments, of the class or the function, and the "[with ...]" that names them.
      {"void vexmor::x::Queue<T>::Push(T&&) [with T = std::pair<int, int>]", "vexmor::x::Queue::Push"},
      {"std::vector<vexmor::X> vexmor::kv::F<vexmor::Y>(std::map<int, int>) &&", "vexmor::kv::F"},
      // A lambda is named by the function it is in.
      {"vexmor::mirroring::Loop::Run(const vexmor::Context&)::<lambda(int)>", "vexmor::mirroring::Loop::Run::<lambda>"},
      {"void vexmor::x::{anonymous}::Visit(int)::<lambda()>::operator()() const",
       "vexmor::x::Visit::<lambda>::operator()"},
      // Operators keep their symbols.
      {"bool vexmor::x::Key::operator<(const vexmor::x::Key&) const", "vexmor::x::Key::operator<"},
      {"vexmor::x::Key::operator bool() const", "vexmor::x::Key::operator bool"},
      {"void vexmor::x::Sink::operator()(std::string_view)", "vexmor::x::Sink::operator()"},
  };
  // Each signature is checked directly and through the trimmer, so the trimmer cannot drift away
  // from the shared shortening rule.
  for (const auto& c : cases) {
    EXPECT_EQ(ShortFunctionName(c.signature), c.want) << c.signature;
    EXPECT_EQ(logCallerTrimmer({c.signature, "x.cc", 7}).first, c.want) << c.signature;
  }
}

TEST_F(LoggingTest, AddFieldsWritesIntoTheParentsMap) {
  const Context parent = AddFields(Context{}, {{"request_id", "r1"}});
  // The parent already has a map, so the child adds to that same map instead of a copy. A field
  // added for the child therefore shows up in lines logged from the parent.
  const Context child = AddFields(parent, {{"user", "u1"}});
  FromContext(parent).Info("from parent");
  EXPECT_THAT(capture_->Only(), HasSubstr(" request_id=r1 user=u1\n"));
  EXPECT_EQ(GetFieldsFromContext(child).size(), 2u);

  // A context without fields gets a map of its own; its parent stays without fields.
  const Context bare;
  const Context own = AddFields(bare, {{"k", 1}});
  EXPECT_THAT(GetFieldsFromContext(bare), IsEmpty());
  EXPECT_EQ(GetFieldsFromContext(own).size(), 1u);
}

TEST_F(LoggingTest, WithContextAddsTheContextFieldsAndBindsIt) {
  const Context ctx = AddFields(Context{}, {{"b", 2}, {"a", "ctx"}});
  // Both sides set a, and the context's value replaces the logger's own, so the line has a=ctx.
  // WithContext also binds the context, whereas FromContext leaves the binding null.
  const auto log = ContextUnavailable().WithField("a", "own").WithContext(ctx);
  ASSERT_NE(log.BoundContext(), nullptr);
  log.Info("m");
  EXPECT_THAT(capture_->Only(), HasSubstr(" a=ctx b=2\n"));
  EXPECT_EQ(FromContext(Context{}).BoundContext(), nullptr);
}

TEST_F(LoggingTest, FromContextWithoutFieldsHasNoFields) {
  const unsigned line = __LINE__ + 1;
  FromContext(Context{}).Info("m");
  // In text format fields follow the file key, so a line ending right after file proves there are
  // none.
  EXPECT_THAT(capture_->Only(), ::testing::EndsWith(fmt::format("file=\"{}\"\n", Caller(line))));
}

TEST_F(LoggingTest, UnknownFormatOrEmptyOutputsChangeNothing) {
  SetOutputFormat("json");
  // An unknown name is ignored and JSON stays in force. The output calls below report no error,
  // yet leave the capturing writer in place.
  SetOutputFormat("xml");
  ASSERT_FALSE(SetOutputs({}, 1, 1));
  ASSERT_FALSE(SetOutputs({""}, 1, 1));
  ContextUnavailable().Info("m");
  EXPECT_THAT(capture_->Only(), ::testing::StartsWith("{\"file\":"));
}

TEST_F(LoggingTest, TerminalLinesAreColouredUnlessNoColor) {
  auto terminal = std::make_shared<CaptureWriter>(/*terminal=*/true);
  SetOutputWriters({terminal});
  const auto log = ContextUnavailable().WithField("k", "v");
  // The values "0" and empty keep colours on, while "1" and "yes" turn them off. The format is set
  // again after each change, so the new value counts even if it is read only when the format is
  // chosen.
  for (const char* no_color : {"0", "", "1", "yes"}) {
    setenv("NO_COLOR", no_color, 1);
    SetOutputFormat("text");
    log.Info("m");
  }
  const auto lines = terminal->Lines();
  ASSERT_EQ(lines.size(), 4u);
  // The level is padded to seven characters. The message fills 44 columns, here m and 43 spaces,
  // and two more spaces come before the first field.
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex("\x1b\\[36mINFO   \x1b\\[0m\\[[-0-9T:Z+]+\\]pkg/logging/logging_test.cc:[0-9]+ "
                                      "vexmor::logging::.*TestBody m {43}  \x1b\\[36mk\x1b\\[0m=v\n"));
  EXPECT_THAT(lines[1], ::testing::StartsWith("\x1b[36mINFO   "));
  EXPECT_THAT(lines[2], ::testing::StartsWith("time="));
  EXPECT_THAT(lines[3], ::testing::StartsWith("time="));
}

TEST_F(LoggingTest, PanicWritesThenThrowsWithTheFields) {
  const auto log = ContextUnavailable().WithField("k", 1);
  try {
    // The line is written before the throw, and the exception carries both the formatted message
    // and the logger's fields. Reaching FAIL means that nothing was thrown.
    log.Panicf("bad {}", "state");
    FAIL() << "no throw";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "bad state");
    EXPECT_EQ(e.Data().at("k").Text(), "1");
  }
  // The generic Log call must throw at this level just as the named method does, which accounts
  // for the second captured line.
  EXPECT_THROW(log.Log(Level::Panic, "via Log"), PanicError);
  const auto lines = capture_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("level=panic msg=\"bad state\""));
}

TEST_F(LoggingTest, DummyLoggerDoesNothingAndSaysYes) {
  SetLevel("error");
  // Each With call on a dummy must return another dummy. If one gave back a real logger, the Fatal
  // call below would end the whole test process.
  const Logger log = DummyLogger().WithField("k", 1).WithError(errors::New("e")).WithContext(Context{});
  log.Error("e");
  log.Fatal("does not exit");
  log.Fatalf("does not exit {}", 1);
  log.Panic("does not throw");
  // The level is error at this point, so a true answer shows that the dummy does not consult it.
  EXPECT_TRUE(log.IsTracing());
  EXPECT_TRUE(log.IsDebugging());
  EXPECT_THAT(capture_->Lines(), IsEmpty());
}

TEST_F(LoggingTest, AWSAdapterWarnsOnlyForExactlyWARN) {
  // Debug must be enabled, since text other than an exact upper-case WARN is logged at debug level
  // and would be dropped at the fixture's info level.
  SetLevel("debug");
  const AWSAdapter aws{ContextUnavailable()};
  aws.Logf("WARN", "a");
  aws.Logf("warn", "b");
  aws.Logf("DEBUG", "c {}", 3);
  const auto lines = capture_->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("level=warning msg=a "));
  EXPECT_THAT(lines[1], HasSubstr("level=debug msg=b "));
  EXPECT_THAT(lines[2], HasSubstr("level=debug msg=\"c 3\" "));
}

// Files

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "logging_test.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order. After sorting, rotated app-... files come before
    // app.log, because a hyphen sorts before a dot.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path path_;
};

// Binary mode keeps byte counts exact. A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RotatingFileWriter, RotatesBeforeALineWouldPassTheLimitAndKeepsTheNewest) {
  TempDir dir;
  // The limit is 100 bytes, with at most two rotated files kept beside the current one. A third
  // 40-byte line would make 120, so rotation happens after every two lines.
  RotatingFileWriter w((dir / "app.log").string(), 100, 2);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(w.WriteLine(fmt::format("line {:02d} {:>31}\n", i, "x")));
  // 40-byte lines: two per file, so five files were made and the oldest two removed.
  const auto names = dir.Names();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names.back(), "app.log");
  EXPECT_THAT(names[0],
              ::testing::MatchesRegex("app-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\\.[0-9]{3}\\.log"));
  // The timestamp in the name has a fixed width, so name order is also age order, and joining the
  // files by name gives back the order of writing.
  EXPECT_LT(names[0], names[1]);
  std::string all;
  for (const auto& n : names) {
    const std::string content = ReadFile(dir / n);
    EXPECT_LE(content.size(), 100u);
    if (n != "app.log") all += content;
  }
  all += ReadFile(dir / "app.log");
  EXPECT_EQ(all.substr(0, 8), "line 04 ");
  EXPECT_EQ(all.size(), 6 * 40u);
}

TEST(RotatingFileWriter, ReopensAfterCloseAndTakesOversizedLinesWhole) {
  TempDir dir;
  const auto path = dir / "a.log";
  // With a limit of 10, "one\n" and "two\n" make 8 bytes and share a file, even across the close.
  // The long line does not fit, so the file is rotated first and the line then goes whole into a
  // new one. A count of 0 keeps all rotated files.
  RotatingFileWriter w(path.string(), 10, 0);
  ASSERT_FALSE(w.WriteLine("one\n"));
  ASSERT_FALSE(w.Close());
  ASSERT_FALSE(w.WriteLine("two\n"));
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
  ASSERT_FALSE(w.WriteLine("a line longer than ten bytes\n"));
  EXPECT_EQ(ReadFile(path), "a line longer than ten bytes\n");
  EXPECT_EQ(dir.Names().size(), 2u);
}

TEST(RotatingFileWriter, KeepsLinesWholeUnderConcurrentWriters) {
  TempDir dir;
  // Each line is 22 bytes, so a file holds 45 and 800 lines need 18 files. Many rotations happen
  // in quick succession, and a rotated file that overwrote another would show up as missing lines
  // in the total.
  RotatingFileWriter w((dir / "c.log").string(), 1000, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < 100; ++i) ASSERT_FALSE(w.WriteLine(fmt::format("thread {} line {:03d} end\n", t, i)));
    });
  }
  for (auto& th : threads) th.join();
  int lines = 0;
  const std::regex kLine("thread [0-7] line [0-9]{3} end");
  for (const auto& n : dir.Names()) {
    std::istringstream in(ReadFile(dir / n));
    for (std::string l; std::getline(in, l); ++lines) EXPECT_TRUE(std::regex_match(l, kLine)) << l;
  }
  EXPECT_EQ(lines, 800);
  EXPECT_GT(dir.Names().size(), 10u);
}

// Differs from 0, from the 1 of a fatal log and from the 3 used below, so the exit code alone
// tells how the child ended.
constexpr int kUncaught = 99;

// Runs body in a child process with standard output and error sent to files.
struct Child {
  // Stays -1 when the child did not exit normally, for instance when a signal killed it.
  int exit_code = -1;
  std::string out;
  std::string err;
};

Child RunChild(const TempDir& dir, const std::function<void()>& body) {
  const auto out_path = dir / "child.out";
  const auto err_path = dir / "child.err";
  // Output still buffered at the fork would exist in both processes and could be written twice.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Truncating lets one directory serve several children in turn without mixing their output.
    // Both files exist before body runs.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // An exception must not leave this block, or the child would unwind into the test framework
    // and carry on as a second test run.
    try {
      body();
    } catch (...) {
      std::_Exit(kUncaught);
    }
    // Ends the child without exit handlers or a flush of stdio buffers, so output that body leaves
    // in a stdio buffer is lost.
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Child c;
  c.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  c.out = ReadFile(out_path);
  c.err = ReadFile(err_path);
  return c;
}

TEST_F(LoggingTest, EveryOutputGetsEachLineAndAFailingOneIsReported) {
  TempDir dir;
  const auto file = dir / "logs" / "service.log";
  // child.out exists as a regular file by the time body runs, so no file can be created beneath it
  // and this output fails predictably.
  const auto broken = dir / "child.out" / "x.log";  // parent is a file
  const Child c = RunChild(dir, [&] {
    // Setting the outputs succeeds even with the broken path, because the failure only appears
    // when a line is written. It is then reported on standard error, and the outputs listed after
    // it still receive the line.
    ASSERT_FALSE(SetOutputs({"-", broken.string(), "=", file.string()}, 1, 1));
    ContextUnavailable().Info("everywhere");
    ASSERT_FALSE(CloseWriters());
  });
  ASSERT_EQ(c.exit_code, 0) << c.err;
  EXPECT_THAT(c.out, ::testing::MatchesRegex("time=.* msg=everywhere .*\n"));
  EXPECT_THAT(c.err, HasSubstr("Failed to write to log, stat " + broken.string() + ": Not a directory\n"));
  EXPECT_THAT(c.err, HasSubstr(" msg=everywhere "));
  // The file and standard output must match byte for byte. The logs directory did not exist
  // beforehand, so the writer has to create it.
  EXPECT_EQ(ReadFile(file), c.out);
}

TEST_F(LoggingTest, FatalExitsWithStatusOneEvenAtLevelNone) {
  TempDir dir;
  const Child shown = RunChild(dir, [] {
    ASSERT_FALSE(SetOutputs({"-"}, 1, 1));
    std::printf("buffered\n");  // flushed before the process ends
    // From another thread, while the main thread waits for it forever.
    std::thread([] { ContextUnavailable().WithField("k", 1).Fatalf("gone {}", 1); }).join();
  });
  EXPECT_EQ(shown.exit_code, 1);
  // Standard output is a file here, so printf holds its text back while the log line is written
  // straight away. That is why "buffered" comes second, and its presence shows that the fatal exit
  // flushes stdio.
  EXPECT_THAT(shown.out, ::testing::MatchesRegex("time=.* level=fatal msg=\"gone 1\" .* k=1\nbuffered\n"));

  // At level none a panic writes nothing but still throws, and RunChild turns the exception into
  // kUncaught. Exit code 3 would mean that the error level was still reported as enabled.
  const Child hidden = RunChild(dir, [] {
    ASSERT_FALSE(SetOutputs({"-"}, 1, 1));
    SetLevel("none");
    const auto log = ContextUnavailable();
    if (log.IsError()) std::_Exit(3);
    log.Panic("not shown either");
  });
  EXPECT_EQ(hidden.exit_code, kUncaught);
  EXPECT_THAT(hidden.out, IsEmpty());

  // Hiding the message must not cancel the exit: the status is still 1, with nothing on either
  // stream.
  const Child none = RunChild(dir, [] {
    ASSERT_FALSE(SetOutputs({"-"}, 1, 1));
    SetLevel("none");
    ContextUnavailable().Fatal("hidden");
  });
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_THAT(none.out, IsEmpty());
  EXPECT_THAT(none.err, IsEmpty());
}

}  // namespace
}  // namespace vexmor::logging
