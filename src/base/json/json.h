#pragma once
// The program's one JSON module: a pull reader, a writer and a document that keeps member order and
// the exact source text of every value. Record binding (binding.h) builds on these.
//
// Thread safety: Reader, Writer and Value are plain values used by one thread at a time; nothing
// here holds global state.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wf::json {

// A document that is not well-formed, or a value that does not fit where it is read. The message
// ends with the place: " Path: $.a.b | LineNumber: 0 | BytePositionInLine: 7." (both from 0).
class JsonException : public std::runtime_error {
 public:
  JsonException(std::string message, std::string path, int64_t line, int64_t bytePositionInLine)
      : std::runtime_error(std::move(message)),
        Path(std::move(path)),
        LineNumber(line),
        BytePositionInLine(bytePositionInLine) {}
  std::string Path;
  int64_t LineNumber;
  int64_t BytePositionInLine;
};

// A value that is well-formed JSON but cannot be made into the wanted type at all (a session event
// whose first member is not its kind). Callers word this class of failure differently.
class TypeException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ReadOptions {
  bool AllowComments = false;         // // and /* */ comments (the settings file)
  bool AllowTrailingCommas = false;   // [1,] and {"a":1,} (the settings file)
  bool CaseInsensitiveNames = false;  // request bodies: member names matched ignoring case
  bool NumbersFromStrings = false;    // request bodies: "5" accepted for a number member
  bool AllowByteOrderMark = false;    // files: a leading UTF-8 byte-order mark is skipped
  int MaxDepth = 64;

  static ReadOptions Strict() { return {}; }
  static ReadOptions Lenient() {
    return {.CaseInsensitiveNames = true, .NumbersFromStrings = true};
  }
  // A file read whole: the strict rules, a byte-order mark allowed.
  static ReadOptions File() { return {.AllowByteOrderMark = true}; }
  static ReadOptions Settings() {
    return {.AllowComments = true, .AllowTrailingCommas = true, .AllowByteOrderMark = true};
  }
};

enum class Token : uint8_t {
  None,
  StartObject,
  EndObject,
  StartArray,
  EndArray,
  PropertyName,
  String,
  Number,
  True,
  False,
  Null,
};

// A forward-only reader over one JSON text. Next() moves to the next token and throws JsonException
// on malformed text; the current token's value is read with the typed getters. The reader keeps the
// JSON path of the current position for error messages.
class Reader {
 public:
  explicit Reader(std::string_view text, ReadOptions options = {});

  const ReadOptions& Options() const { return options_; }

  // Advances to the next token. Returns false at the end of the text, after the top-level value.
  bool Next();
  Token Current() const { return token_; }
  int Depth() const { return static_cast<int>(stack_.size()); }

  // The current string or property name, unescaped. The view is valid until the next call to
  // Next().
  std::string_view GetString() const;
  // The exact source text of the current token (for a string: with its quotes and escapes).
  std::string_view TokenText() const { return text_.substr(tokenStart_, tokenEnd_ - tokenStart_); }
  size_t TokenStart() const { return tokenStart_; }
  size_t TokenEnd() const { return tokenEnd_; }
  // Whole numbers of the current Number token; nullopt when it has a fraction, an exponent or is
  // out of range.
  std::optional<int64_t> TryGetInt64() const;
  std::optional<double> TryGetDouble() const;

  // Skips the current value: for StartObject/StartArray up to and including the matching end; for a
  // PropertyName the property's whole value.
  void Skip();
  // The source text of the value that starts at the current token, reading past it (the reader is
  // left on the value's last token). Used where a value's raw JSON must be kept as it stood.
  std::string_view ReadRawValue();

  // Requires that nothing but blanks follows the top-level value.
  void ExpectEnd();

  // Throws JsonException with the given problem and the current place. The position is that of the
  // current token.
  [[noreturn]] void Fail(std::string_view problem) const;
  // "The JSON value could not be converted to <expected>.", `expected` in a person's words
  // ("a whole number", "text", "one of Web, Image").
  [[noreturn]] void FailConversion(std::string_view expected) const;
  std::string CurrentPath() const;

  std::string_view Text() const { return text_; }

 private:
  struct Frame {
    bool IsObject;
    bool First;
    int64_t Index;
    // The last property name of an object as it stands in the text (between its quotes, escapes
    // not yet undone); decoded only when a path is needed for an error.
    const char* NameData;  // kept as two plain members so inline frames need no construction
    size_t NameSize;
    std::string_view NameSource() const { return {NameData, NameSize}; }
  };
  // Compact text has no blanks between tokens: the common case returns at once, inline.
  void SkipBlanks() {
    if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ' && text_[pos_] != '/')
      return;
    SkipBlanksSlow();
  }
  void SkipBlanksSlow();
  [[noreturn]] void FailAt(size_t pos, std::string_view problem) const;
  void ReadValueToken(char c);
  void ReadStringToken(bool isName);
  size_t CheckSpecial(size_t p) const;
  size_t DecodeRest(size_t first, size_t backslash);
  // The value of the four hex digits after the backslash at `backslash` ("\\uXXXX").
  uint32_t ReadHex4(size_t backslash) const;
  void ReadNumberToken();
  void ReadLiteral(std::string_view lit, Token t);
  void AfterValue();
  void Position(size_t pos, int64_t& line, int64_t& col) const;

  std::string_view text_;
  ReadOptions options_;
  size_t pos_ = 0;
  size_t tokenStart_ = 0;
  size_t tokenEnd_ = 0;
  Token token_ = Token::None;
  // The current string when it held escapes, undone while it was scanned: decoded_[0,
  // decodedLen_). Kept between tokens so its room is reused.
  bool stringHasEscapes_ = false;
  std::unique_ptr<char[]> decoded_;
  size_t decodedCap_ = 0;
  size_t decodedLen_ = 0;
  // Room for `more` further decoded bytes.
  char* DecodedRoom(size_t more) {
    if (decodedLen_ + more > decodedCap_) GrowDecoded(more);
    return decoded_.get() + decodedLen_;
  }
  void GrowDecoded(size_t more);
  // The open containers. The first few live inline, so reading a record line allocates nothing
  // here.
  class FrameStack {
   public:
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    Frame& back() { return size_ <= kInline ? inline_[size_ - 1] : overflow_[size_ - kInline - 1]; }
    const Frame& at(size_t i) const { return i < kInline ? inline_[i] : overflow_[i - kInline]; }
    void push_back(const Frame& f) {
      if (size_ < kInline)
        inline_[size_] = f;
      else
        overflow_.push_back(f);
      ++size_;
    }
    void pop_back() {
      if (size_ > kInline) overflow_.pop_back();
      --size_;
    }

   private:
    static constexpr size_t kInline = 8;
    Frame inline_[kInline];
    std::vector<Frame> overflow_;
    size_t size_ = 0;
  };
  FrameStack stack_;
  bool done_ = false;  // the top-level value is complete
};

enum class Layout : uint8_t {
  Compact,   // no blanks anywhere between tokens
  Indented,  // two spaces per level, CR LF line ends, no final line break
};

// Writes JSON text into a growing buffer. Strings are escaped to pure ASCII: " as \u0022, & ' + < >
// ` as \u escapes, every non-ASCII character as its UTF-16 units in upper-case hex, control
// characters as \b \t \n \f \r or \u00XX. Doubles use the shortest round-trip digits; non-finite
// doubles throw std::invalid_argument.
class Writer {
 public:
  // prefix: text already in the buffer (a writer can append to an existing string).
  explicit Writer(Layout layout = Layout::Compact, std::string_view prefix = {});
  ~Writer() { std::free(buf_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void StartObject() { StartContainer(true); }
  void EndObject() { EndContainer('}'); }
  void StartArray() { StartContainer(false); }
  void EndArray() { EndContainer(']'); }
  void Name(std::string_view name);
  // A member name known to be a plain ASCII word (the declared names of records): no escaping.
  // Inline: records write one per member.
  void PlainName(std::string_view name) {
    BeforeName();
    char* p = Room(name.size() + 4);
    p[0] = '"';
    CopyShort(p + 1, name.data(), name.size());
    p[name.size() + 1] = '"';
    p[name.size() + 2] = ':';
    len_ += name.size() + 3;
    if (layout_ == Layout::Indented) PutChar(' ');
    afterName_ = true;
  }
  // A member name that is already escaped and quoted, with its colon: "\"seq\":". Compact layout
  // only uses it verbatim; the indented layout adds the blank after the colon.
  void RawName(std::string_view quotedNameWithColon);
  void String(std::string_view value);
  // A string the program formatted itself from ASCII letters, digits and + - : . (date-times, time
  // spans): written without escaping, so an offset reads "+07:00".
  void AsciiString(std::string_view value);
  void Null();
  void Bool(bool value);
  void Int(int64_t value);
  void Double(double value);
  // A value that is already JSON text, written as it stands.
  void RawValue(std::string_view json);
  // Text outside any value (a line end after a document), written as it stands.
  void RawText(std::string_view text);

  // The whole text, prefix included; the writer is empty afterwards.
  std::string Take();
  // The text written so far, valid until the next write.
  std::string_view View() const { return {buf_, len_}; }
  // Empties the writer for a new document, keeping its buffer unless one large document made it
  // grow past 1 MiB.
  void Clear() {
    if (cap_ > (size_t{1} << 20)) {
      std::free(buf_);
      buf_ = nullptr;
      cap_ = 0;
    }
    len_ = 0;
    depth_ = 0;
    afterName_ = false;
    overflow_.clear();
  }
  void Reserve(size_t bytes) {
    if (cap_ < len_ + bytes) GrowSlow(bytes);
  }

  static std::string FormatDouble(double value);

 private:
  struct Level {
    bool IsObject;
    int Count;
  };

  // Room for `more` bytes at the end of the written text; the caller writes there and then
  // advances len_.
  char* Room(size_t more) {
    if (len_ + more > cap_) GrowSlow(more);
    return buf_ + len_;
  }
  void GrowSlow(size_t more);
  void PutChar(char c) { *Room(1) = c, ++len_; }
  void Put(std::string_view text) {
    CopyShort(Room(text.size()), text.data(), text.size());
    len_ += text.size();
  }
  // Copies n bytes with at most two overlapping loads and stores for short texts (member names,
  // literals), where a call to memcpy would cost more than the copy.
  static void CopyShort(char* to, const char* from, size_t n) {
    if (n >= 8 && n <= 16) {
      uint64_t head, tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + n - 8, 8);
      std::memcpy(to, &head, 8);
      std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
      uint32_t head, tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + n - 4, 4);
      std::memcpy(to, &head, 4);
      std::memcpy(to + n - 4, &tail, 4);
    } else if (n < 4) {
      for (size_t i = 0; i < n; ++i)
        to[i] = from[i];
    } else {
      std::memcpy(to, from, n);
    }
  }
  void PutEscaped(std::string_view value);
  void BeforeValue();
  void BeforeName() {
    Level& l = Top();
    if (l.Count > 0) PutChar(',');
    ++l.Count;
    if (layout_ == Layout::Indented) NewLine();
  }
  void NewLine();
  void StartContainer(bool isObject);
  void EndContainer(char close);
  Level& Top() { return depth_ <= kInlineLevels ? inline_[depth_ - 1] : overflow_.back(); }
  void Push(bool isObject);
  Level Pop();

  Layout layout_;
  // buf_[0, len_) is written; the rest, up to cap_, is room never initialised: growing copies
  // the written bytes only, never fills the room.
  char* buf_ = nullptr;
  size_t cap_ = 0;
  size_t len_ = 0;
  // Nesting levels live inline for the usual shallow documents, so writing a record allocates
  // nothing but its text.
  static constexpr int kInlineLevels = 16;
  Level inline_[kInlineLevels];  // written by Push before any read
  std::vector<Level> overflow_;
  int depth_ = 0;
  bool afterName_ = false;
};

// An immutable parsed value. Member order is kept; duplicate member names are all kept and Find()
// answers the last. Each parsed value remembers its exact source text (Raw()), valid while the
// Document that parsed it lives. Values built in code have no source text: Raw() is empty.
class Reader;
class Value;
Value ReadValue(Reader& r);

class Value {
 public:
  enum class Kind : uint8_t { Null, False, True, Number, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value MakeNull() { return Value(); }
  static Value MakeBool(bool b);
  static Value MakeString(std::string s);
  static Value MakeNumberText(std::string text);  // a number as written
  static Value MakeArray(std::vector<Value> items = {});
  static Value MakeObject(std::vector<Member> members = {});

  Kind GetKind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsBool() const { return kind_ == Kind::True || kind_ == Kind::False; }
  bool IsNumber() const { return kind_ == Kind::Number; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsArray() const { return kind_ == Kind::Array; }
  bool IsObject() const { return kind_ == Kind::Object; }

  bool AsBool() const { return kind_ == Kind::True; }
  // For a string its text; for a number the number as written; empty otherwise.
  const std::string& Str() const { return text_; }
  std::optional<int64_t> AsInt64() const;
  std::optional<double> AsDouble() const;
  const std::vector<Value>& Items() const { return items_; }
  const std::vector<Member>& Members() const { return members_; }

  // The last member of that name, or null when there is none (or this is not an object).
  const Value* Find(std::string_view name) const;
  // Like Find, but returns a shared null value when absent, for chained lookups.
  const Value& operator[](std::string_view name) const;
  // Convenience: the member as a string when it is one.
  std::optional<std::string> GetString(std::string_view name) const;

  // The exact source text of this value as it stood in the parsed document.
  std::string_view Raw() const { return raw_; }

  // Builders for values made in code.
  Value& Add(std::string name, Value v);
  Value& Push(Value v);

  void Write(Writer& w) const;
  std::string ToJson(Layout layout = Layout::Compact) const;

 private:
  friend class Document;
  friend Value ReadValue(Reader& r);
  Kind kind_ = Kind::Null;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::string_view raw_;
};

// A parsed JSON text that owns its source, so every Value's Raw() stays valid while it lives.
class Document {
 public:
  // Throws JsonException. The literal null parses to a null root.
  static Document Parse(std::string text, ReadOptions options = {});
  const Value& Root() const { return *root_; }

 private:
  std::shared_ptr<const std::string> text_;
  std::shared_ptr<const Value> root_;
};

// Parses the value at the reader's current token (which must start a value) into a Value whose
// Raw() views the reader's text.
Value ReadValue(Reader& r);

}  // namespace wf::json
