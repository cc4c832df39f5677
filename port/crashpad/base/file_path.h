// A file-system path held as UTF-8 text, joined with '/'.
#ifndef PORT_CRASHPAD_BASE_FILE_PATH_H_
#define PORT_CRASHPAD_BASE_FILE_PATH_H_

#include <string>
#include <utility>

namespace base {

class FilePath {
 public:
  using StringType = std::string;
  using CharType = char;
  static constexpr CharType kSeparator = '/';

  FilePath() = default;
  explicit FilePath(StringType path) : path_(std::move(path)) {}

  const StringType& value() const { return path_; }
  bool empty() const { return path_.empty(); }

  // This path with `component` added after one separator. An empty component
  // gives this path; an empty path gives the component alone (so joining onto
  // an empty path stays relative: callers that need an absolute base must
  // check empty() first).
  FilePath Append(const StringType& component) const {
    if (component.empty()) return *this;
    if (path_.empty()) return FilePath(component);
    StringType joined = path_;
    size_t start = 0;
    while (start < component.size() && component[start] == kSeparator) ++start;
    if (joined.back() != kSeparator) joined.push_back(kSeparator);
    joined.append(component, start, StringType::npos);
    return FilePath(std::move(joined));
  }
  FilePath Append(const FilePath& component) const {
    return Append(component.value());
  }

  // The folder part: trailing separators and the last component removed.
  // "a/b" -> "a", "/a" -> "/", "a" -> ".", "" -> ".", "/" -> "/".
  FilePath DirName() const {
    StringType p = path_;
    StripTrailingSeparators(&p);
    size_t slash = p.rfind(kSeparator);
    if (slash == StringType::npos) return FilePath(".");
    p.resize(slash);
    StripTrailingSeparators(&p);
    if (p.empty()) return FilePath(StringType(1, kSeparator));
    return FilePath(std::move(p));
  }

  // The last component: "a/b/" -> "b", "/" -> "/", "" -> "".
  FilePath BaseName() const {
    StringType p = path_;
    StripTrailingSeparators(&p);
    if (p.size() == 1 && p[0] == kSeparator) return FilePath(p);
    size_t slash = p.rfind(kSeparator);
    if (slash == StringType::npos) return FilePath(std::move(p));
    return FilePath(p.substr(slash + 1));
  }

  bool operator==(const FilePath& other) const { return path_ == other.path_; }
  bool operator!=(const FilePath& other) const { return path_ != other.path_; }
  bool operator<(const FilePath& other) const { return path_ < other.path_; }

 private:
  // Keeps a lone root separator.
  static void StripTrailingSeparators(StringType* p) {
    while (p->size() > 1 && p->back() == kSeparator) p->pop_back();
  }

  StringType path_;
};

}  // namespace base

#endif  // PORT_CRASHPAD_BASE_FILE_PATH_H_
