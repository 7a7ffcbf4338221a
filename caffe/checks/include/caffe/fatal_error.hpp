#ifndef CAFFE_FATAL_ERROR_HPP_
#define CAFFE_FATAL_ERROR_HPP_

// Caffe's fatal errors as C++ exceptions. glog's CHECK, CHECK_EQ and the other
// comparisons, CHECK_NOTNULL and LOG(FATAL) end the process; in Caffe's code,
// which includes this header through caffe/common.hpp after glog's, they throw
// a caffe::FatalError instead: glog's message, where the check fired (file and
// line) and what Caffe was doing there (ErrorContext). Caffe's tools end with
// status 1 and that message, pycaffe raises it as a Python exception.
//
// A check that fires where an exception cannot leave still ends the process
// through glog, with the same message: on a thread that Caffe marks so
// (FatalErrorsEndTheProcess: the worker threads of the prefetching data
// layers), and while an exception is already unwinding the stack. A check in a
// destructor, which may not throw, ends the process through std::terminate,
// whose message is the exception's.

#include <glog/logging.h>

#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace caffe {

class FatalError : public std::runtime_error {
 public:
  FatalError(const char* file, int line, const std::string& message);
  virtual ~FatalError() throw();
  // "<file>:<line>: <message>; <context>; ...".
  virtual const char* what() const throw();
  // The message and the contexts, without where the check fired.
  std::string Description() const;
  // The base name of the source file, as glog writes it.
  const std::string& file() const { return file_; }
  int line() const { return line_; }
  const std::string& message() const { return message_; }

 protected:
  void set_message(const std::string& message);

 private:
  void Render();

  std::string file_;
  int line_;
  std::string message_;
  // What Caffe was doing where it was thrown, innermost first.
  std::vector<std::string> contexts_;
  std::string what_;
};

// A definition or weights file that is not what it must be (Python's
// ValueError).
class FatalValueError : public FatalError {
 public:
  FatalValueError(const char* file, int line, const std::string& message)
      : FatalError(file, line, message) {}
};

// A file that cannot be opened, read or written, with the system's reason
// (Python's IOError(errno, reason, file name)): "Cannot <action> <what>
// <file name>: <reason>", and the working directory when the name is relative.
class FatalIOError : public FatalError {
 public:
  FatalIOError(const char* file, int line, int error, const std::string& action,
      const std::string& what, const std::string& filename);
  int error() const { return error_; }
  const std::string& filename() const { return filename_; }
  // The system's reason, then what could not be done and where (Python's
  // strerror of the IOError).
  std::string Reason() const;

 private:
  int error_;
  std::string action_, what_, filename_, directory_;
};

// What the code of its scope works on: "in <kind> "<name>"[ (<detail>)]" is
// added to each FatalError thrown on this thread while it lives. It copies
// nothing: the strings must outlive it.
class ErrorContext {
 public:
  ErrorContext(
      const char* kind, const std::string& name, const char* detail = NULL);
  ErrorContext(
      const char* kind, const std::string& name, const std::string& detail);
  ~ErrorContext();
  // The contexts open on this thread, innermost first.
  static std::vector<std::string> Open();

 private:
  void Push();

  const char* kind_;
  const std::string& name_;
  const char* detail_;
  const std::string* detail_string_;
  ErrorContext* outer_;

  ErrorContext(const ErrorContext&);
  ErrorContext& operator=(const ErrorContext&);
};

// While one lives, a fatal error on its thread ends the process as glog does.
class FatalErrorsEndTheProcess {
 public:
  FatalErrorsEndTheProcess();
  ~FatalErrorsEndTheProcess();
  static bool OnThisThread();

 private:
  bool outer_;
};

// The message of a fatal check: its destructor throws the FatalError (or ends
// the process, see above).
class FatalMessage {
 public:
  FatalMessage(const char* file, int line);
  // A failed CHECK_EQ and the like, with glog's text of the two values.
  FatalMessage(const char* file, int line, const google::CheckOpString& result);
  __attribute__((noreturn)) ~FatalMessage() noexcept(false);
  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  int uncaught_;
  std::ostringstream stream_;

  FatalMessage(const FatalMessage&);
  FatalMessage& operator=(const FatalMessage&);
};

template <typename T>
T CheckNotNull(const char* file, int line, const char* names, T&& t) {
  if (t == nullptr) {
    FatalMessage(file, line).stream() << names;
  }
  return std::forward<T>(t);
}

// Runs a tool's main: a fatal error (or any other exception) that leaves it is
// written to standard error as glog writes a fatal message, without the stack
// trace, and the tool ends with status 1.
int RunReportingFatalErrors(int (*main)(int, char**), int argc, char** argv);

}  // namespace caffe

#undef COMPACT_GOOGLE_LOG_FATAL
#define COMPACT_GOOGLE_LOG_FATAL ::caffe::FatalMessage(__FILE__, __LINE__)
#undef CHECK_OP
#define CHECK_OP(name, op, val1, val2) \
  CHECK_OP_LOG(name, op, val1, val2, ::caffe::FatalMessage)
#undef CHECK_NOTNULL
#define CHECK_NOTNULL(val) \
  ::caffe::CheckNotNull(   \
      __FILE__, __LINE__, "'" #val "' Must be non NULL", (val))

#endif  // CAFFE_FATAL_ERROR_HPP_
