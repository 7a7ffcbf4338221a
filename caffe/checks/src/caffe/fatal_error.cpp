/*
 * Turns a failed check into an exception that carries its message, its place and the work in
 * progress on the thread. ErrorContext objects form a per-thread stack, which the FatalError
 * constructor copies as text before unwinding destroys them. A FatalMessage gathers the streamed
 * text, and its destructor either throws or hands the text to glog to end the process.
 * RunReportingFatalErrors catches what leaves a tool's main, writes it as a glog line and returns
 * status 1.
 */
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <iomanip>
#include <string>
#include <vector>

#include "caffe/fatal_error.hpp"
#include "caffe/util/label_check.hpp"

namespace caffe {

namespace {

// The innermost ErrorContext of each thread.
thread_local ErrorContext* innermost_context = NULL;
thread_local bool fatal_errors_end_the_process = false;

std::string BaseName(const char* file) {
  const char* slash = std::strrchr(file, '/');
  return slash ? slash + 1 : file;
}

// Checks append a space after their condition for the message that follows.
std::string Trimmed(const std::string& text) {
  size_t end = text.find_last_not_of(" \n");
  // Text of blanks and newlines alone gives npos and so an empty string; "a b \n" has its last
  // kept character at 2 and gives "a b".
  return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

std::string WorkingDirectory() {
  std::vector<char> buffer(4096);
  // A failure, such as a path longer than the buffer, gives an empty string, which FatalIOError
  // takes as no directory to mention.
  if (getcwd(buffer.data(), buffer.size()) == NULL) {
    return std::string();
  }
  return buffer.data();
}

}  // namespace

FatalError::FatalError(const char* file, int line, const std::string& message)
    : std::runtime_error(message),
      file_(BaseName(file)),
      line_(line),
      message_(Trimmed(message)),
      contexts_(ErrorContext::Open()) {
  Render();
}

FatalError::~FatalError() throw() {}

const char* FatalError::what() const throw() {
  // The text is rendered beforehand, so nothing is allocated here and the pointer stays valid
  // until the message is set again or the object dies.
  return what_.c_str();
}

std::string FatalError::Description() const {
  std::string text = message_;
  for (size_t i = 0; i < contexts_.size(); ++i) {
    // A context that the message names already is left out: a layer that
    // it names in quotes, a file whose path it holds.
    const size_t quote = contexts_[i].find('"');
    // The name is what stands between the first two quotes: in layer "conv1" has them at 9 and 15,
    // so 5 characters are taken from 10.
    const std::string name = contexts_[i].substr(
        quote + 1, contexts_[i].find('"', quote + 1) - quote - 1);
    // Only a name with a slash or a dot is also looked for without quotes; a plain "ip1" would
    // otherwise be found inside "ip10" and its context lost.
    const bool path = name.find_first_of("/.") != std::string::npos;
    if (message_.find("'" + name + "'") == std::string::npos &&
        message_.find("\"" + name + "\"") == std::string::npos &&
        !(path && message_.find(name) != std::string::npos)) {
      text += "; " + contexts_[i];
    }
  }
  return text;
}

void FatalError::set_message(const std::string& message) {
  message_ = message;
  Render();
}

void FatalError::Render() {
  std::ostringstream text;
  text << file_ << ":" << line_ << ": " << Description();
  what_ = text.str();
}

// The base starts with an empty message, since the full one needs the working directory;
// set_message fills it in and renders what() again.
FatalIOError::FatalIOError(const char* file, int line, int error,
    const std::string& action, const std::string& what,
    const std::string& filename)
    : FatalError(file, line, ""),
      error_(error),
      action_(action),
      what_(what),
      filename_(filename) {
  if (filename.empty() || filename[0] != '/') {
    directory_ = WorkingDirectory();
  }
  std::string message = "Cannot " + action + " " + what + " " + filename +
                        ": " + std::strerror(error);
  if (!directory_.empty()) {
    message += " (relative to the working directory " + directory_ + ")";
  }
  set_message(message);
}

// Description() begins with the message unchanged, so cutting off the message's length leaves just
// the contexts, each with its leading "; ".
std::string FatalIOError::Reason() const {
  std::string reason =
      std::string(std::strerror(error_)) + " (cannot " + action_ + " " + what_;
  if (!directory_.empty()) {
    reason += ", relative to the working directory " + directory_;
  }
  const std::string description = Description();
  // The contexts, after the message itself.
  return reason + description.substr(message().size()) + ")";
}

ErrorContext::ErrorContext(
    const char* kind, const std::string& name, const char* detail)
    : kind_(kind), name_(name), detail_(detail), detail_string_(NULL) {
  Push();
}

ErrorContext::ErrorContext(
    const char* kind, const std::string& name, const std::string& detail)
    : kind_(kind), name_(name), detail_(NULL), detail_string_(&detail) {
  Push();
}

// The objects themselves are the links of the list, so they must be destroyed in reverse order on
// the thread that made them, as scoped variables are.
void ErrorContext::Push() {
  outer_ = innermost_context;
  innermost_context = this;
}

ErrorContext::~ErrorContext() {
  innermost_context = outer_;
}

std::vector<std::string> ErrorContext::Open() {
  std::vector<std::string> open;
  for (const ErrorContext* c = innermost_context; c; c = c->outer_) {
    // Description() finds the name by these quotes, so the two must change together.
    std::string text = std::string("in ") + c->kind_ + " \"" + c->name_ + "\"";
    const char* detail =
        c->detail_string_ ? c->detail_string_->c_str() : c->detail_;
    if (detail && *detail) {
      text += std::string(" (") + detail + ")";
    }
    open.push_back(text);
  }
  return open;
}

FatalErrorsEndTheProcess::FatalErrorsEndTheProcess()
    : outer_(fatal_errors_end_the_process) {
  fatal_errors_end_the_process = true;
}

FatalErrorsEndTheProcess::~FatalErrorsEndTheProcess() {
  // Restoring the earlier value, not false, keeps an enclosing scope in force when a nested one
  // ends.
  fatal_errors_end_the_process = outer_;
}

bool FatalErrorsEndTheProcess::OnThisThread() {
  return fatal_errors_end_the_process;
}

FatalMessage::FatalMessage(const char* file, int line)
    : file_(file), line_(line), uncaught_(std::uncaught_exceptions()) {}

FatalMessage::FatalMessage(
    const char* file, int line, const google::CheckOpString& result)
    : file_(file), line_(line), uncaught_(std::uncaught_exceptions()) {
  stream_ << "Check failed: " << *result.str_ << " ";
  // The text is copied into the stream first; the result's string must not be used after this.
  delete result.str_;
}

FatalMessage::~FatalMessage() noexcept(false) {
  // A count above the one at construction means that an exception began since, for example in an
  // operand streamed into the message; throwing during that unwinding would call std::terminate.
  if (std::uncaught_exceptions() > uncaught_ ||
      FatalErrorsEndTheProcess::OnThisThread()) {
    // The glog temporary ends the process in its own destructor, at the end of this statement, so
    // the throw below is not reached.
    google::LogMessageFatal(file_, line_).stream() << stream_.str();
  }
  throw FatalError(file_, line_, stream_.str());
}

namespace {

// glog's line of a fatal message: "Fmmdd hh:mm:ss.uuuuuu  tid file:line] ".
void WriteFatalLine(const std::string& where, const std::string& message) {
  google::FlushLogFiles(google::GLOG_INFO);
  struct timeval now;
  gettimeofday(&now, NULL);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  std::ostringstream line;
  // tm_mon counts from 0, hence the + 1: 7 March gives F0307. The fill character persists but setw
  // holds for one field, so each number sets its width again.
  line << 'F' << std::setfill('0') << std::setw(2) << local.tm_mon + 1
       << std::setw(2) << local.tm_mday << ' ' << std::setw(2) << local.tm_hour
       << ':' << std::setw(2) << local.tm_min << ':' << std::setw(2)
       << local.tm_sec << '.' << std::setw(6) << now.tv_usec << ' '
       << std::setfill(' ') << std::setw(5)
       << static_cast<unsigned int>(syscall(SYS_gettid)) << ' ' << where << "] "
       << message << '\n';
  // Output already buffered for stdout goes out first, so that it precedes the error where both
  // streams share a terminal.
  std::fflush(stdout);
  std::fputs(line.str().c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

void LabelOutOfRange(const char* file, int line, int label, int index,
    int classes, bool has_ignore_label, int ignore_label) {
  std::ostringstream message;
  message << "The label " << label << " of item " << index << " is outside [0, "
          << classes << "), the classes of its input";
  if (has_ignore_label) {
    message << ", and is not the ignore_label " << ignore_label;
  }
  throw FatalError(file, line, message.str());
}

int RunReportingFatalErrors(int (*main)(int, char**), int argc, char** argv) {
  const std::string tool = BaseName(argc > 0 ? argv[0] : "caffe");
  try {
    return main(argc, argv);
  } catch (const FatalError& error) {
    std::ostringstream where;
    where << error.file() << ':' << error.line();
    // Description() is used because what() would repeat the file and line. This handler must
    // precede the std::exception one, which would also match a FatalError.
    WriteFatalLine(where.str(), error.Description());
  } catch (const std::exception& error) {
    WriteFatalLine(tool, error.what());
  }
  return 1;
}

}  // namespace caffe
