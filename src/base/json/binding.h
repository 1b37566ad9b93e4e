#pragma once
// Record binding: a record declares its members once, and reading and writing are derived from that
// declaration. A record type T opts in by specialising wf::json::Binding<T>:
//
//   template <> struct wf::json::Binding<TurnStart> {
//     static constexpr std::string_view TypeName = "TurnStart";
//     static constexpr auto Members = std::make_tuple(
//         Field("runner", &TurnStart::Runner),
//         Field("model", &TurnStart::Model));
//   };
//
// Optional settings of a binding:
//   static constexpr ReadMode Mode = ReadMode::Defaults;  // start from T{} and keep its defaults
//   (the default, ReadMode::Empty, resets every declared member to the empty value of its type
//   first, so a member missing from the text reads as null, 0, false or the enumeration's 0).
// A binding may instead provide static Write(Writer&, const T&) and Read(Reader&, T&) for types
// with a form of their own (the session event with its kind discriminator).
//
// Value forms: std::string, bool, 32/64-bit integers, double (finite only), enumerations through
// EnumTraits, DateTimeOffset (ISO 8601 with +HH:MM), TimeSpan (constant form), RawJson (kept as it
// stood), std::optional<X> (null when absent), std::vector<X>, OrderedMap<X>, nested records.

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json/json.h"
#include "base/json/ordered_map.h"
#include "base/time/date_time.h"

namespace wf::json {

// ---- Enumerations ----------------------------------------------------------------------------

enum class EnumForm : uint8_t {
  Name,    // written as the member name; read from a name (ignoring case), a number or "<number>"
  Number,  // written and read as a bare number only
};

// Specialise for every enumeration with a JSON form:
//   template <> struct EnumTraits<JobStatus> {
//     static constexpr std::string_view TypeName = "JobStatus";
//     static constexpr std::array<std::string_view, 6> Names = {"Queued", ...};  // by value 0..N-1
//     static constexpr EnumForm Form = EnumForm::Name;
//   };
template <class E>
struct EnumTraits;

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires {
  EnumTraits<E>::Names;
};

// The member name of a declared value, or the bare number for any other value.
template <JsonEnum E>
std::string EnumToString(E value) {
  auto n = static_cast<int64_t>(value);
  const auto& names = EnumTraits<E>::Names;
  if (n >= 0 && n < static_cast<int64_t>(names.size())) return std::string(names[n]);
  return std::to_string(n);
}

bool AsciiEqualsIgnoreCase(std::string_view a, std::string_view b);

// The member whose name matches (ignoring case when asked); nullopt when none does.
template <JsonEnum E>
std::optional<E> EnumFromName(std::string_view text, bool ignoreCase = true) {
  const auto& names = EnumTraits<E>::Names;
  for (size_t i = 0; i < names.size(); ++i) {
    if (ignoreCase ? AsciiEqualsIgnoreCase(names[i], text) : names[i] == text)
      return static_cast<E>(i);
  }
  return std::nullopt;
}

// ---- Raw JSON ----------------------------------------------------------------------------------

// A JSON value kept exactly as it stood in the source text and written back verbatim. Empty text
// writes as null.
struct RawJson {
  std::string Text;
  bool operator==(const RawJson&) const = default;
};

// ---- Member declarations -----------------------------------------------------------------------

enum MemberFlags : uint8_t {
  kNone = 0,
  kNotWritten = 1,  // never written and never read
  kComputed = 2,    // written like the others, skipped when read
  // Written only when it differs from its value-initialised form, so a member added later leaves
  // the lines of older versions as they were.
  kOmitDefault = 4,
};

template <class T, class M>
struct FieldDef {
  std::string_view Name;
  M T::*Ptr;
  uint8_t Flags;
  using Record = T;
  using Type = M;
};

template <class T, class R>
struct GetterDef {
  std::string_view Name;
  R (*Get)(const T&);
  using Record = T;
  using Type = std::remove_cvref_t<R>;
};

template <class T, class M>
constexpr FieldDef<T, M> Field(std::string_view name, M T::*ptr, uint8_t flags = kNone) {
  return {name, ptr, flags};
}

// A member computed from the others: written, never read.
template <class T, class R>
constexpr GetterDef<T, R> Computed(std::string_view name, R (*get)(const T&)) {
  return {name, get};
}

enum class ReadMode : uint8_t { Empty, Defaults };

template <class T>
struct Binding;

template <class T>
concept HasMembers = requires {
  Binding<T>::Members;
};

template <class T>
concept HasCustomForm = requires(Writer& w, Reader& r, const T& cv, T& v) {
  Binding<T>::Write(w, cv);
  Binding<T>::Read(r, v);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOrderedMap : std::false_type {};
template <class T>
struct IsOrderedMap<OrderedMap<T>> : std::true_type {};

// ---- Writing
// -------------------------------------------------------------------------------------

template <class T>
void WriteJson(Writer& w, const T& value);

template <class T>
void WriteMembers(Writer& w, const T& value) {
  std::apply(
      [&](const auto&... m) {
        (
            [&] {
              using D = std::remove_cvref_t<decltype(m)>;
              if constexpr (requires { m.Flags; }) {
                if (m.Flags & kNotWritten) return;
                if constexpr (requires { value.*(m.Ptr) == typename D::Type{}; }) {
                  if ((m.Flags & kOmitDefault) && value.*(m.Ptr) == typename D::Type{}) return;
                }
                w.PlainName(m.Name);
                WriteJson(w, value.*(m.Ptr));
              } else {
                static_assert(std::is_same_v<typename D::Record, T>);
                w.PlainName(m.Name);
                WriteJson(w, m.Get(value));
              }
            }(),
            ...);
      },
      Binding<T>::Members);
}

template <class T>
void WriteJson(Writer& w, const T& value) {
  if constexpr (HasCustomForm<T>) {
    Binding<T>::Write(w, value);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.Int(static_cast<int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(value));
  } else if constexpr (JsonEnum<T>) {
    if constexpr (EnumTraits<T>::Form == EnumForm::Number) {
      w.Int(static_cast<int64_t>(value));
    } else {
      auto n = static_cast<int64_t>(value);
      if (n >= 0 && n < static_cast<int64_t>(EnumTraits<T>::Names.size()))
        w.String(EnumTraits<T>::Names[n]);
      else
        w.Int(n);
    }
  } else if constexpr (std::is_same_v<T, DateTimeOffset>) {
    char buf[kIsoMaxLength];
    w.AsciiString(std::string_view(buf, FormatIsoInto(value, buf)));
  } else if constexpr (std::is_same_v<T, TimeSpan>) {
    w.AsciiString(FormatConstant(value));
  } else if constexpr (std::is_same_v<T, RawJson>) {
    if (value.Text.empty())
      w.Null();
    else
      w.RawValue(value.Text);
  } else if constexpr (std::is_same_v<T, Value>) {
    value.Write(w);
  } else if constexpr (IsOptional<T>::value) {
    if (value)
      WriteJson(w, *value);
    else
      w.Null();
  } else if constexpr (IsVector<T>::value) {
    w.StartArray();
    for (const auto& item : value)
      WriteJson(w, item);
    w.EndArray();
  } else if constexpr (IsOrderedMap<T>::value) {
    w.StartObject();
    for (const auto& [k, v] : value) {
      w.Name(k);
      WriteJson(w, v);
    }
    w.EndObject();
  } else if constexpr (HasMembers<T>) {
    w.StartObject();
    WriteMembers(w, value);
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <class T>
std::string ToJson(const T& value, Layout layout = Layout::Compact) {
  Writer w(layout);
  w.Reserve(512);
  WriteJson(w, value);
  return w.Take();
}

// ---- Reading
// -------------------------------------------------------------------------------------

namespace detail {
std::optional<int64_t> ParseInteger(std::string_view text);
std::optional<double> ParseDouble(std::string_view text);
int64_t ReadInteger(Reader& r, int64_t min, int64_t max, std::string_view typeName);
double ReadDouble(Reader& r);
// The written form of a time span and nothing else: [-][d.]hh:mm:ss[.fffffff], two digits each
// for hours, minutes and seconds, seven for a fraction.
bool IsConstantTimeSpanForm(std::string_view text);
inline bool NameMatches(const Reader& r, std::string_view declared, std::string_view read) {
  if (declared.size() != read.size()) return false;
  if (r.Options().CaseInsensitiveNames) return AsciiEqualsIgnoreCase(declared, read);
  // Member names are short: a plain loop beats a call to memcmp.
  for (size_t i = 0; i < declared.size(); ++i)
    if (declared[i] != read[i]) return false;
  return true;
}
}  // namespace detail

template <class T>
void ReadJson(Reader& r, T& out);

// With the reader on a PropertyName token: when the record declares a readable member of that name,
// reads its value into `out` and returns true; otherwise leaves the reader where it is and returns
// false. The name view is compared before the reader moves on.
template <class T>
bool ReadDeclaredMember(Reader& r, T& out, std::string_view name) {
  bool matched = false;
  std::apply(
      [&](const auto&... m) {
        (
            [&] {
              if (matched) return;
              if constexpr (requires { m.Flags; }) {
                if (m.Flags & (kNotWritten | kComputed)) return;
                if (!detail::NameMatches(r, m.Name, name)) return;
                matched = true;
                r.Next();
                ReadJson(r, out.*(m.Ptr));
              }
            }(),
            ...);
      },
      Binding<T>::Members);
  return matched;
}

// Reads the members of an object whose StartObject is the current token, into an existing record.
template <class T>
void ReadMembersInto(Reader& r, T& out) {
  while (r.Next() && r.Current() == Token::PropertyName) {
    // Valid until the next token is read; every comparison happens before that.
    const std::string_view name = r.GetString();
    if (!ReadDeclaredMember(r, out, name)) r.Skip();
  }
}

template <class T>
void ResetMembers(T& out) {
  std::apply(
      [&](const auto&... m) {
        (
            [&] {
              if constexpr (requires { m.Flags; }) {
                out.*(m.Ptr) = typename std::remove_cvref_t<decltype(m)>::Type{};
              }
            }(),
            ...);
      },
      Binding<T>::Members);
}

template <class T>
constexpr ReadMode ModeOf() {
  if constexpr (requires { Binding<T>::Mode; })
    return Binding<T>::Mode;
  else
    return ReadMode::Empty;
}

// The declared name of a record or enumeration, for the printed form of values.
template <class T>
constexpr std::string_view TypeNameOf() {
  if constexpr (requires { Binding<T>::TypeName; })
    return Binding<T>::TypeName;
  else if constexpr (requires { EnumTraits<T>::TypeName; })
    return EnumTraits<T>::TypeName;
  else
    return "value";
}

// What a value of T must be, in the words a read error gives a person ("a whole number", "text").
// The names of a string-form enumeration come from EnumChoices, built only when a read fails.
template <class T>
constexpr std::string_view PlainTypeOf() {
  if constexpr (std::is_same_v<T, std::string>)
    return "text";
  else if constexpr (std::is_same_v<T, bool>)
    return "true or false";
  else if constexpr (std::is_integral_v<T> || JsonEnum<T>)
    return "a whole number";
  else if constexpr (std::is_floating_point_v<T>)
    return "a number";
  else if constexpr (std::is_same_v<T, DateTimeOffset>)
    return "a date and time";
  else if constexpr (std::is_same_v<T, TimeSpan>)
    return "a time span";
  else if constexpr (IsVector<T>::value)
    return "a list";
  else
    return "an object";
}

// "one of Queued, Running, …": the declared names of a string-form enumeration.
template <JsonEnum E>
std::string EnumChoices() {
  std::string out = "one of ";
  bool first = true;
  for (std::string_view name : EnumTraits<E>::Names) {
    if (!first) out += ", ";
    first = false;
    out += name;
  }
  return out;
}

// Reads the value that starts at the reader's current token into out.
template <class T>
void ReadJson(Reader& r, T& out) {
  const Token t = r.Current();
  if constexpr (HasCustomForm<T>) {
    Binding<T>::Read(r, out);
  } else if constexpr (IsOptional<T>::value) {
    if (t == Token::Null) {
      out.reset();
    } else {
      typename T::value_type v{};
      ReadJson(r, v);
      out = std::move(v);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (t == Token::String)
      out.assign(r.GetString());
    else if (t == Token::Null)
      out.clear();
    else
      r.FailConversion(PlainTypeOf<T>());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (t == Token::True)
      out = true;
    else if (t == Token::False)
      out = false;
    else
      r.FailConversion(PlainTypeOf<T>());
  } else if constexpr (std::is_integral_v<T>) {
    out = static_cast<T>(detail::ReadInteger(r, std::numeric_limits<T>::min(),
                                             std::numeric_limits<T>::max(), PlainTypeOf<T>()));
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<T>(detail::ReadDouble(r));
  } else if constexpr (JsonEnum<T>) {
    using U = std::underlying_type_t<T>;
    if constexpr (EnumTraits<T>::Form == EnumForm::Number) {
      if (t != Token::Number) r.FailConversion(PlainTypeOf<T>());
      auto n = r.TryGetInt64();
      if (!n || *n < std::numeric_limits<U>::min() || *n > std::numeric_limits<U>::max())
        r.FailConversion(PlainTypeOf<T>());
      out = static_cast<T>(*n);
    } else {
      std::optional<int64_t> n;
      if (t == Token::Number) {
        n = r.TryGetInt64();
      } else if (t == Token::String) {
        std::string_view s = r.GetString();
        if (auto e = EnumFromName<T>(s)) {
          out = *e;
          return;
        }
        n = detail::ParseInteger(s);
      }
      if (!n || *n < std::numeric_limits<U>::min() || *n > std::numeric_limits<U>::max())
        r.FailConversion(EnumChoices<T>());
      out = static_cast<T>(*n);
    }
  } else if constexpr (std::is_same_v<T, DateTimeOffset>) {
    if (t != Token::String) r.FailConversion(PlainTypeOf<T>());
    auto v = ParseIso(r.GetString());
    if (!v) r.FailConversion(PlainTypeOf<T>());
    out = *v;
  } else if constexpr (std::is_same_v<T, TimeSpan>) {
    if (t != Token::String || !detail::IsConstantTimeSpanForm(r.GetString()))
      r.FailConversion(PlainTypeOf<T>());
    auto v = ParseConstant(r.GetString());
    if (!v) r.FailConversion(PlainTypeOf<T>());
    out = *v;
  } else if constexpr (std::is_same_v<T, RawJson>) {
    if (t == Token::Null) {
      out.Text.clear();
    } else {
      out.Text.assign(r.ReadRawValue());
    }
  } else if constexpr (IsVector<T>::value) {
    out.clear();
    if (t == Token::Null) return;
    if (t != Token::StartArray) r.FailConversion(PlainTypeOf<T>());
    while (r.Next() && r.Current() != Token::EndArray) {
      typename T::value_type v{};
      ReadJson(r, v);
      out.push_back(std::move(v));
    }
  } else if constexpr (IsOrderedMap<T>::value) {
    out.clear();
    if (t == Token::Null) return;
    if (t != Token::StartObject) r.FailConversion(PlainTypeOf<T>());
    while (r.Next() && r.Current() == Token::PropertyName) {
      std::string key(r.GetString());
      r.Next();
      typename T::Entry::second_type v{};
      ReadJson(r, v);
      out.Set(std::move(key), std::move(v));
    }
  } else if constexpr (HasMembers<T>) {
    // A null record where the type has no absent form (a list element, a member that is not
    // optional) reads as the empty record: null is no value, and an empty record is what
    // the record's users make of none.
    if (t == Token::Null) {
      if constexpr (ModeOf<T>() == ReadMode::Empty)
        ResetMembers(out);
      else
        out = T{};
      return;
    }
    if (t != Token::StartObject) r.FailConversion(PlainTypeOf<T>());
    if constexpr (ModeOf<T>() == ReadMode::Empty) ResetMembers(out);
    ReadMembersInto(r, out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

// Reads a whole JSON text as T. The literal null gives nullopt. Throws JsonException (malformed
// text, a value that does not fit) or TypeException; never returns a partly filled value.
template <class T>
std::optional<T> FromJson(std::string_view text, ReadOptions options = {}) {
  Reader r(text, options);
  if (!r.Next()) r.Fail("The input does not contain any JSON tokens.");
  if (r.Current() == Token::Null) {
    r.ExpectEnd();
    return std::nullopt;
  }
  std::optional<T> value(std::in_place);  // read in place: a large record is never moved
  ReadJson(r, *value);
  r.ExpectEnd();
  return value;
}

// ---- Printed form
// -----------------------------------------------------------------------------------

// The diagnostic text of a value: "TurnStart { Runner = codex, Model =  }" for records.
template <class T>
std::string ToDisplayString(const T& value);

namespace detail {
std::string DisplayName(std::string_view jsonName);
std::string FormatDisplayDateTime(const DateTimeOffset& v);
}  // namespace detail

template <class T>
std::string ToDisplayString(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "True" : "False";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Writer::FormatDouble(value);
  } else if constexpr (JsonEnum<T>) {
    return EnumToString(value);
  } else if constexpr (std::is_same_v<T, DateTimeOffset>) {
    return detail::FormatDisplayDateTime(value);
  } else if constexpr (std::is_same_v<T, TimeSpan>) {
    return FormatConstant(value);
  } else if constexpr (IsOptional<T>::value) {
    return value ? ToDisplayString(*value) : std::string();
  } else if constexpr (HasMembers<T>) {
    std::string out(TypeNameOf<T>());
    out += " {";
    bool first = true;
    std::apply(
        [&](const auto&... m) {
          (
              [&] {
                out += first ? " " : ", ";
                first = false;
                out += detail::DisplayName(m.Name);
                out += " = ";
                if constexpr (requires { m.Flags; })
                  out += ToDisplayString(value.*(m.Ptr));
                else
                  out += ToDisplayString(m.Get(value));
              }(),
              ...);
        },
        Binding<T>::Members);
    out += first ? "}" : " }";
    return out;
  } else if constexpr (IsVector<T>::value) {
    return "List";
  } else if constexpr (IsOrderedMap<T>::value) {
    return "Dictionary";
  } else {
    return std::string(TypeNameOf<T>());
  }
}

}  // namespace wf::json
