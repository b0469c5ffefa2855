// Detached objects and arrays: reads and writes at paths inside a value, their results, the array
// exports by index and by iterator, enumeration inside a value and the text forms.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "keltra/zendra_api.h"

namespace {

// An object owned by the test.
class Object {
 public:
  // A text that does not parse is reported together with the text, but the test runs on, because
  // gtest's ASSERT macros cannot be used in a constructor.
  explicit Object(const char* json) {
    // Starts at -1 so that the zero expected below must have been written by the export.
    int error = -1;
    object_ = TolmZendra_CreateObjectFromStringUtf8(json, &error);
    EXPECT_EQ(error, 0) << json;
  }
  // Takes over an object that an export returned. The wrapper deletes it, so the caller must not
  // delete it as well.
  explicit Object(TolmZendraObject object) : object_(object) {}
  ~Object() { TolmZendra_DeleteObject(object_); }
  // A copy would hold the same pointer, and the two destructors would delete one object twice.
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  TolmZendraObject get() const { return object_; }
  // Copies the library's text into a std::string so that the library's buffer can be freed before
  // returning. A null text becomes "<null>", because building a std::string from a null pointer is
  // undefined; a failed conversion then shows up as an ordinary mismatch.
  std::string Text() const {
    char* text = TolmZendra_ObjectToStringUtf8(object_);
    std::string copy = text != nullptr ? text : "<null>";
    TolmZendra_FreeString(text);
    return copy;
  }

 private:
  TolmZendraObject object_ = nullptr;
};

// Each row builds a new object from its first text, runs one write and compares both the result
// code and the full text afterwards, so a refused write must also show that it changed nothing
// beyond what the row states.
TEST(KeltraObjectTest, WritesFollowTheKindRules) {
  struct Case {
    const char* before;
    // std::function gives the captureless lambdas, each of a different type and calling a
    // different export, one common column type.
    std::function<int(TolmZendraObject)> write;
    int result;
    const char* after;
  };
  // Result 12 marks a walk that meets something unable to hold the next segment: a string under
  // "a.b", a three-element array under "list.5", an array under "list.x". Result 11 marks a target
  // of another kind, such as an integer written over "text" or a bool over an object. A null gives
  // way to a value or to a new object, and 7 may replace 2.5 because both are numbers. The empty
  // path replaces the whole value, even an object by a string, but cannot be deleted.
  const Case cases[] = {
      {"{}", [](auto o) { return TolmZendra_ObjectSetBool(o, u"a.b", true); }, 0,
       R"({"a":{"b":true}})"},
      {R"({"a":"s"})", [](auto o) { return TolmZendra_ObjectSetBool(o, u"a.b", true); }, 12,
       R"({"a":"s"})"},
      {R"({"list":[1,2,3]})", [](auto o) { return TolmZendra_ObjectSetBool(o, u"list.5", true); },
       12, R"({"list":[1,2,3]})"},
      {R"({"list":[1,2,3]})", [](auto o) { return TolmZendra_ObjectSetInt64(o, u"list.1", 9); }, 0,
       R"({"list":[1,9,3]})"},
      {R"({"list":[1]})", [](auto o) { return TolmZendra_ObjectSetBool(o, u"list.x", true); }, 12,
       R"({"list":[1]})"},
      {R"({"s":"text"})", [](auto o) { return TolmZendra_ObjectSetInt64(o, u"s", 1); }, 11,
       R"({"s":"text"})"},
      {R"({"f":2.5})", [](auto o) { return TolmZendra_ObjectSetInt64(o, u"f", 7); }, 0,
       R"({"f":7})"},
      {R"({"n":null})", [](auto o) { return TolmZendra_ObjectSetString(o, u"n", u"x"); }, 0,
       R"({"n":"x"})"},
      {R"({"n":null})", [](auto o) { return TolmZendra_ObjectSetBool(o, u"n.m", false); }, 0,
       R"({"n":{"m":false}})"},
      {R"({"o":{"k":1}})", [](auto o) { return TolmZendra_ObjectSetBool(o, u"o", true); }, 11,
       R"({"o":{"k":1}})"},
      {R"({"a":1})", [](auto o) { return TolmZendra_ObjectSetString(o, u"", u"whole"); }, 0,
       R"("whole")"},
      {"[1,2]", [](auto o) { return TolmZendra_ObjectSetInt32(o, u"", -1); }, 0, "-1"},
      {"{}", [](auto o) { return TolmZendra_ObjectSetInt32(o, u"i", INT32_MIN); }, 0,
       R"({"i":-2147483648})"},
      {"{}", [](auto o) { return TolmZendra_ObjectSetStringUtf8(o, u"u", "\xf0\x9f\x98\x80"); }, 0,
       "{\"u\":\"\xf0\x9f\x98\x80\"}"},
      {"{}", [](auto o) { return TolmZendra_ObjectSetString(o, u"w", u"\U0001F600"); }, 0,
       "{\"w\":\"\xf0\x9f\x98\x80\"}"},
      // A walk that stops keeps the empty objects it made on the way.
      {R"({"a":{"b":"s"}})", [](auto o) { return TolmZendra_ObjectSetBool(o, u"x.y.0", true); }, 12,
       R"({"a":{"b":"s"},"x":{"y":{}}})"},
      {"{}", [](auto o) { return TolmZendra_ObjectSetBool(o, u"a..b", true); }, 2, "{}"},
      {"{}", [](auto o) { return TolmZendra_ObjectSetBool(o, nullptr, true); }, 2, "{}"},
      {"{}", [](auto o) { return TolmZendra_ObjectSetString(o, u"a", nullptr); }, 2, "{}"},
      {"{}", [](auto o) { return TolmZendra_ObjectSetStringUtf8(o, u"a", nullptr); }, 2, "{}"},
      {"{}", [](auto o) { return TolmZendra_ObjectSetObject(o, u"a", nullptr); }, 2, "{}"},
      {R"({"a":1,"b":2})", [](auto o) { return TolmZendra_ObjectDeleteValue(o, u"a"); }, 0,
       R"({"b":2})"},
      {R"({"a":1})", [](auto o) { return TolmZendra_ObjectDeleteValue(o, u"z"); }, 10,
       R"({"a":1})"},
      {R"({"l":[1,2,3]})", [](auto o) { return TolmZendra_ObjectDeleteValue(o, u"l.0"); }, 0,
       R"({"l":[2,3]})"},
      {R"({"l":[1]})", [](auto o) { return TolmZendra_ObjectDeleteValue(o, u"l.1"); }, 10,
       R"({"l":[1]})"},
      {R"({"a":1})", [](auto o) { return TolmZendra_ObjectDeleteValue(o, u""); }, 2, R"({"a":1})"},
  };
  for (const Case& c : cases) {
    Object object(c.before);
    // The write has to run before Text() is taken, since the second check reads the object it
    // changed.
    EXPECT_EQ(c.write(object.get()), c.result) << c.before << " -> " << c.after;
    EXPECT_EQ(object.Text(), c.after) << c.before;
  }
  // The unary plus turns each lambda into a plain function pointer. Without it the two elements
  // would have different types and the braced list could not be deduced.
  for (auto write : {+[](TolmZendraObject o) { return TolmZendra_ObjectSetBool(o, u"a", true); },
                     +[](TolmZendraObject o) { return TolmZendra_ObjectDeleteValue(o, u"a"); }})
    EXPECT_EQ(write(nullptr), 2);
}

TEST(KeltraObjectTest, ObjectsSetIntoObjectsAreCopies) {
  Object target("{}");
  Object value(R"({"k":[1,2]})");
  EXPECT_EQ(TolmZendra_ObjectSetObject(target.get(), u"v", value.get()), 0);
  // Changes the source after it was set. The target still shows [1,2] below, which it could not do
  // if it shared the array with the source.
  EXPECT_EQ(TolmZendra_ObjectSetInt64(value.get(), u"k.0", 5), 0);
  EXPECT_EQ(target.Text(), R"({"v":{"k":[1,2]}})");
  // An object set into itself.
  EXPECT_EQ(TolmZendra_ObjectSetObject(target.get(), u"self", target.get()), 0);
  // The copy is taken from the state before the write: "self" holds just "v" and not another
  // "self", so setting an object into itself neither recurses nor creates a cycle. Keys are
  // printed in sorted order, hence "self" before "v".
  EXPECT_EQ(target.Text(), R"({"self":{"v":{"k":[1,2]}},"v":{"k":[1,2]}})");
  Object copy(TolmZendra_ObjectDuplicate(target.get()));
  EXPECT_EQ(copy.Text(), target.Text());
  EXPECT_EQ(TolmZendra_ObjectDuplicate(nullptr), nullptr);
}

// A read returns either the value or the caller's default, and the error tells which. The defaults
// are mostly chosen to differ from the stored value, so that the two outcomes cannot be confused.
TEST(KeltraObjectTest, ReadsGiveTheValueOrTheDefaultWithTheReason) {
  Object object(R"({"b":true,"i":2147483647,"big":2147483648,"neg":-2147483648,"f":3.9,
                    "nf":-3.9,"u":18446744073709551615,"s":"\u00e9\ud83d\ude00","o":{"x":[1,{"y":"z"}]},
                    "n":null})");
  // One variable serves all the reads below, so each check of it must directly follow the call it
  // belongs to.
  int error = -1;
  EXPECT_TRUE(TolmZendra_ObjectGetBool(object.get(), u"b", false, &error));
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(TolmZendra_ObjectGetBool(object.get(), u"missing", true, &error));
  EXPECT_EQ(error, 10);
  // An integer is not converted to a truth value: even the nonzero "i" gives the default and 11.
  EXPECT_FALSE(TolmZendra_ObjectGetBool(object.get(), u"i", false, &error));
  EXPECT_EQ(error, 11);
  EXPECT_EQ(TolmZendra_ObjectGetInt32(object.get(), u"i", 0, &error), 2147483647);
  EXPECT_EQ(error, 0);
  // 2147483648 is one past the 32-bit limit. It is refused as another kind and the default 4 comes
  // back, instead of a value wrapped to -2147483648.
  EXPECT_EQ(TolmZendra_ObjectGetInt32(object.get(), u"big", 4, &error), 4);
  EXPECT_EQ(error, 11);
  EXPECT_EQ(TolmZendra_ObjectGetInt32(object.get(), u"neg", 4, &error), INT32_MIN);
  EXPECT_EQ(error, 0);
  // Fractions are cut toward zero: 3.9 gives 3 and -3.9 gives -3, where rounding down would give
  // -4.
  EXPECT_EQ(TolmZendra_ObjectGetInt32(object.get(), u"f", 0, &error), 3);
  EXPECT_EQ(TolmZendra_ObjectGetInt64(object.get(), u"nf", 0, &error), -3);
  EXPECT_EQ(TolmZendra_ObjectGetInt64(object.get(), u"big", 0, &error), 2147483648LL);
  // 18446744073709551615 is 2^64 - 1, with all 64 bits set, which reads as -1 in two's complement.
  EXPECT_EQ(TolmZendra_ObjectGetInt64(object.get(), u"u", 0, &error), -1);  // taken as signed
  EXPECT_EQ(TolmZendra_ObjectGetInt64(object.get(), u"s", 6, &error), 6);
  EXPECT_EQ(error, 11);
  // The walk goes to member "o", then to member "x", then to index 0 of its array, which holds 1.
  EXPECT_EQ(TolmZendra_ObjectGetInt64(object.get(), u"o.x.0", 0, &error), 1);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(TolmZendra_ObjectGetInt64(object.get(), u"o.x.2", 0, &error), 0);
  EXPECT_EQ(error, 10);
  // An index segment applied to an object counts as not found when reading, whereas the write
  // table above gives 12 for a walk that stops in this way.
  EXPECT_EQ(TolmZendra_ObjectGetInt64(object.get(), u"o.0", 0, &error), 0);
  EXPECT_EQ(error, 10);
  // An empty segment makes the path itself invalid, so the answer is 2 and not the 10 of a missing
  // value.
  EXPECT_EQ(TolmZendra_ObjectGetInt64(object.get(), u"o..x", 8, &error), 8);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(TolmZendra_ObjectGetInt64(nullptr, u"i", 8, &error), 8);
  EXPECT_EQ(error, 2);

  char16_t* text = TolmZendra_ObjectGetString(object.get(), u"s", nullptr, &error);
  EXPECT_EQ(std::u16string(text), u"\u00e9\U0001F600");
  EXPECT_EQ(error, 0);
  TolmZendra_FreeString(text);
  text = TolmZendra_ObjectGetString(object.get(), u"o.x.1.y", nullptr, &error);
  EXPECT_EQ(std::u16string(text), u"z");
  TolmZendra_FreeString(text);
  // With a null default a failed read returns null, so there is no string to free here.
  EXPECT_EQ(TolmZendra_ObjectGetString(object.get(), u"b", nullptr, &error), nullptr);
  EXPECT_EQ(error, 11);
  // A default comes back as a string that is released with TolmZendra_FreeString just like a
  // stored one, so callers need no separate clean-up path.
  text = TolmZendra_ObjectGetString(object.get(), u"none", u"def", &error);
  EXPECT_EQ(std::u16string(text), u"def");
  EXPECT_EQ(error, 10);
  TolmZendra_FreeString(text);
  char* utf8 = TolmZendra_ObjectGetStringUtf8(object.get(), u"s", "d", &error);
  EXPECT_STREQ(utf8, "\xc3\xa9\xf0\x9f\x98\x80");
  TolmZendra_FreeString(utf8);
  utf8 = TolmZendra_ObjectGetStringUtf8(nullptr, u"s", "d", &error);
  EXPECT_STREQ(utf8, "d");
  EXPECT_EQ(error, 2);
  TolmZendra_FreeString(utf8);

  struct Kind {
    const char16_t* path;
    int type;
  };
  // The codes shown are 1 for an object, 2 for an array, 3 for a string, 4 for a number with or
  // without a fraction, 5 for a bool and 0 for null. The empty path names the whole value.
  for (Kind k : {Kind{u"", 1}, Kind{u"o.x", 2}, Kind{u"s", 3}, Kind{u"f", 4}, Kind{u"u", 4},
                 Kind{u"b", 5}, Kind{u"n", 0}}) {
    EXPECT_EQ(TolmZendra_ObjectGetType(object.get(), k.path, &error), k.type);
    EXPECT_EQ(error, 0);
  }
  // A missing value has the same type 0 as a stored null; only the error, 10 against 0, tells them
  // apart.
  EXPECT_EQ(TolmZendra_ObjectGetType(object.get(), u"zz", &error), 0);
  EXPECT_EQ(error, 10);

  Object sub(TolmZendra_ObjectGetObject(object.get(), u"o.x.1", &error));
  EXPECT_EQ(sub.Text(), R"({"y":"z"})");
  Object whole(TolmZendra_ObjectGetObject(object.get(), u"", &error));
  EXPECT_EQ(whole.Text(), object.Text());
  EXPECT_EQ(TolmZendra_ObjectGetObject(object.get(), u"nothing", &error), nullptr);
  EXPECT_EQ(error, 10);
}

TEST(KeltraObjectTest, CreationFromTextAcceptsAnyJsonValue) {
  int error = -1;
  Object five(TolmZendra_CreateObjectFromStringUtf8("5", &error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(five.Text(), "5");
  EXPECT_FALSE(TolmZendra_ObjectIsArray(five.get()));
  // The size is -1 for a value that is no array, which keeps it distinct from the 0 of an empty
  // array.
  EXPECT_EQ(TolmZendra_ArrayGetSize(five.get()), -1);
  Object wide(TolmZendra_CreateObjectFromString(u"{\"k\":\"\U0001F600\"}", &error));
  EXPECT_EQ(error, 0);
  char16_t* text = TolmZendra_ObjectToString(wide.get());
  EXPECT_EQ(std::u16string(text), u"{\"k\":\"\U0001F600\"}");
  TolmZendra_FreeString(text);
  // In turn: no text at all, an unclosed object, a trailing comma, characters after a complete
  // value, and a literal that is cut short.
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1}x", "nul"}) {
    error = -1;
    EXPECT_EQ(TolmZendra_CreateObjectFromStringUtf8(bad, &error), nullptr) << bad;
    EXPECT_EQ(error, 2);
  }
  EXPECT_EQ(TolmZendra_CreateObjectFromStringUtf8(nullptr, &error), nullptr);
  EXPECT_EQ(TolmZendra_CreateObjectFromString(nullptr, &error), nullptr);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(TolmZendra_ObjectToString(nullptr), nullptr);
  EXPECT_EQ(TolmZendra_ObjectToStringUtf8(nullptr), nullptr);
  Object empty(TolmZendra_CreateObject());
  EXPECT_EQ(empty.Text(), "{}");
  Object array(TolmZendra_CreateArray());
  EXPECT_EQ(array.Text(), "[]");
  EXPECT_TRUE(TolmZendra_ObjectIsArray(array.get()));
  EXPECT_FALSE(TolmZendra_ObjectIsArray(nullptr));
}

// The index is an insert position from 0 up to the size. Index 0 turns [1,2] into ["x",1,2], and
// index 3, equal to the size, appends.
TEST(KeltraObjectTest, ArraysByIndexInsertBeforeAndNeverReplace) {
  Object array("[1,2]");
  Object x(R"("x")");
  EXPECT_EQ(TolmZendra_ArraySetItem(array.get(), 0, x.get()), 0);
  EXPECT_EQ(array.Text(), R"(["x",1,2])");
  EXPECT_EQ(TolmZendra_ArraySetItem(array.get(), 3, x.get()), 0);
  EXPECT_EQ(array.Text(), R"(["x",1,2,"x"])");
  // The array now has four elements, so 4 would still append, but 5 would leave a gap and is
  // refused.
  EXPECT_EQ(TolmZendra_ArraySetItem(array.get(), 5, x.get()), 2);
  EXPECT_EQ(TolmZendra_ArraySetItem(array.get(), 0, nullptr), 2);
  EXPECT_EQ(TolmZendra_ArraySetItem(nullptr, 0, x.get()), 2);
  EXPECT_EQ(TolmZendra_ArraySetItem(x.get(), 0, x.get()), 11);
  EXPECT_EQ(TolmZendra_ArrayGetSize(array.get()), 4);
  int error = -1;
  Object item(TolmZendra_ArrayGetItem(array.get(), 1, &error));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(item.Text(), "1");
  // Reading at an index equal to the size finds nothing, although inserting there is allowed.
  EXPECT_EQ(TolmZendra_ArrayGetItem(array.get(), 4, &error), nullptr);
  EXPECT_EQ(error, 10);
  EXPECT_EQ(TolmZendra_ArrayGetItem(x.get(), 0, &error), nullptr);
  EXPECT_EQ(error, 11);
  EXPECT_EQ(TolmZendra_ArrayGetItem(nullptr, 0, &error), nullptr);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(TolmZendra_ArrayEraseItem(array.get(), 0), 0);
  // The erase above left [1,2,"x"], so index 3 is now one past the last element.
  EXPECT_EQ(TolmZendra_ArrayEraseItem(array.get(), 3), 10);
  EXPECT_EQ(TolmZendra_ArrayEraseItem(x.get(), 0), 11);
  EXPECT_EQ(TolmZendra_ArrayEraseItem(nullptr, 0), 2);
  EXPECT_EQ(TolmZendra_ArrayPushBack(array.get(), array.get()), 0);  // a copy of itself
  EXPECT_EQ(array.Text(), R"([1,2,"x",[1,2,"x"]])");
  EXPECT_EQ(TolmZendra_ArrayPushBack(x.get(), array.get()), 11);
  EXPECT_EQ(TolmZendra_ArrayPushBack(array.get(), nullptr), 2);
  EXPECT_EQ(TolmZendra_ArrayGetSize(nullptr), -1);
}

TEST(KeltraObjectTest, IteratorsStepThroughTheSlotTable) {
  Object empty("[]");
  // Begin equals end for an empty array and for a value that is no array, so a caller's loop
  // simply runs zero times.
  EXPECT_EQ(TolmZendra_ArrayBegin(empty.get()), TolmZendra_ArrayEnd(empty.get()));
  Object scalar("7");
  EXPECT_EQ(TolmZendra_ArrayBegin(scalar.get()), TolmZendra_ArrayEnd(scalar.get()));
  EXPECT_EQ(TolmZendra_ArrayBegin(nullptr), nullptr);
  EXPECT_EQ(TolmZendra_ArrayEnd(nullptr), nullptr);

  Object array(R"([{"n":1},{"n":2},{"n":3}])");
  // One object serves the whole loop: each call below makes it refer to the next element instead
  // of creating a new object.
  Object element(TolmZendra_CreateObject());
  int64_t sum = 0;
  for (TolmZendraIterator it = TolmZendra_ArrayBegin(array.get());
       it != TolmZendra_ArrayEnd(array.get()); ++it) {
    ASSERT_EQ(TolmZendra_IteratorGetAssociatedObject(it, element.get()), 0);
    int error = -1;
    sum += TolmZendra_ObjectGetInt64(element.get(), u"n", 0, &error);
    // Changes through the associated object reach the element in its array.
    EXPECT_EQ(TolmZendra_ObjectSetBool(element.get(), u"seen", true), 0);
  }
  EXPECT_EQ(sum, 6);
  EXPECT_EQ(array.Text(), R"([{"n":1,"seen":true},{"n":2,"seen":true},{"n":3,"seen":true}])");
  EXPECT_EQ(TolmZendra_IteratorGetAssociatedObject(TolmZendra_ArrayEnd(array.get()), element.get()),
            2);
  EXPECT_EQ(TolmZendra_IteratorGetAssociatedObject(nullptr, element.get()), 2);
  EXPECT_EQ(TolmZendra_IteratorGetAssociatedObject(TolmZendra_ArrayBegin(array.get()), nullptr), 2);
  // An array cannot be made to refer to one of its own elements.
  EXPECT_EQ(TolmZendra_IteratorGetAssociatedObject(TolmZendra_ArrayBegin(array.get()), array.get()),
            2);

  // Insert before the second element, append at the end, erase the first.
  Object x("0");
  int error = -1;
  // Iterators are advanced by pointer arithmetic, so Begin plus 1 is the slot of the second
  // element.
  TolmZendraIterator second = TolmZendra_ArrayBegin(array.get()) + 1;
  TolmZendraIterator inserted = TolmZendra_ArrayInsert(array.get(), second, x.get(), &error);
  EXPECT_EQ(error, 0);
  // The new element takes over the given position, so the returned iterator is one past a newly
  // fetched Begin.
  EXPECT_EQ(inserted, TolmZendra_ArrayBegin(array.get()) + 1);
  inserted = TolmZendra_ArrayInsert(array.get(), TolmZendra_ArrayEnd(array.get()), x.get(), &error);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(inserted + 1, TolmZendra_ArrayEnd(array.get()));
  TolmZendraIterator next =
      TolmZendra_ArrayErase(array.get(), TolmZendra_ArrayBegin(array.get()), &error);
  EXPECT_EQ(error, 0);
  // Erasing returns the position of the following element, which is now the first. Three elements
  // plus two inserts minus one erase leave four.
  EXPECT_EQ(next, TolmZendra_ArrayBegin(array.get()));
  EXPECT_EQ(TolmZendra_ArrayGetSize(array.get()), 4);
  EXPECT_EQ(TolmZendra_ObjectGetInt64(array.get(), u"0", 9, &error), 0);

  // The end slot and foreign iterators.
  TolmZendraIterator end = TolmZendra_ArrayEnd(array.get());
  // The end slot holds no element, so nothing is erased and the iterator comes back as it was
  // given.
  EXPECT_EQ(TolmZendra_ArrayErase(array.get(), end, &error), end);
  EXPECT_EQ(error, 10);
  Object other("[1,2]");
  TolmZendraIterator foreign = TolmZendra_ArrayBegin(other.get());
  // An iterator of another array gives 10 when erasing but 2 when inserting; in both cases it is
  // returned unchanged.
  EXPECT_EQ(TolmZendra_ArrayErase(array.get(), foreign, &error), foreign);
  EXPECT_EQ(error, 10);
  EXPECT_EQ(TolmZendra_ArrayInsert(array.get(), foreign, x.get(), &error), foreign);
  EXPECT_EQ(error, 2);
  void* stray[2] = {nullptr, nullptr};
  EXPECT_EQ(TolmZendra_ArrayInsert(array.get(), stray, x.get(), &error), stray);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(TolmZendra_ArrayInsert(array.get(), end, nullptr, &error), nullptr);
  EXPECT_EQ(error, 2);
  EXPECT_EQ(TolmZendra_ArrayInsert(nullptr, end, x.get(), &error), nullptr);
  EXPECT_EQ(TolmZendra_ArrayErase(nullptr, end, &error), nullptr);
  EXPECT_EQ(error, 2);
  TolmZendraIterator scalarBegin = TolmZendra_ArrayBegin(scalar.get());
  EXPECT_EQ(TolmZendra_ArrayInsert(scalar.get(), scalarBegin, x.get(), &error), scalarBegin);
  EXPECT_EQ(error, 11);
  EXPECT_EQ(TolmZendra_ArrayErase(scalar.get(), scalarBegin, &error), scalarBegin);
  EXPECT_EQ(error, 11);
  // A change through the object's path exports invalidates earlier iterators.
  TolmZendraIterator before = TolmZendra_ArrayBegin(array.get());
  // The path delete removes the first element, and the erase with the older iterator must then do
  // nothing: the size falls from 4 to 3, not to 2.
  EXPECT_EQ(TolmZendra_ObjectDeleteValue(array.get(), u"0"), 0);
  EXPECT_EQ(TolmZendra_ArrayErase(array.get(), before, &error), before);
  EXPECT_EQ(error, 10);
  EXPECT_EQ(TolmZendra_ArrayGetSize(array.get()), 3);
}

TEST(KeltraObjectTest, DeletingAnAssociatedObjectLeavesTheElement) {
  Object array("[1,2]");
  // Held as a plain pointer and not in the wrapper, because the test deletes it itself and goes on
  // using the pointer afterwards.
  TolmZendraObject element = TolmZendra_CreateObject();
  ASSERT_EQ(TolmZendra_IteratorGetAssociatedObject(TolmZendra_ArrayBegin(array.get()), element), 0);
  TolmZendra_DeleteObject(element);
  EXPECT_EQ(array.Text(), "[1,2]");
  // A deleted object is no object any more.
  EXPECT_EQ(TolmZendra_ObjectSetBool(element, u"a", true), 2);
  // Deletes the same pointer a second time; the test can end normally only if the library
  // recognises that it is gone.
  TolmZendra_DeleteObject(element);
}

TEST(KeltraObjectTest, EnumerationInsideAValueListsMembersInKeyOrderAndIndices) {
  Object object(R"({"z":1,"a":{"k":[true,"s",null]},"m":"t"})");
  int error = -1;
  TolmZendraEnumeration e = TolmZendra_ObjectEnumerateOpen(object.get(), u"", &error);
  ASSERT_NE(e, nullptr);
  const char16_t* name = nullptr;
  int type = -1;
  // Each name is a single character, so one joined string checks the names and their order
  // together.
  std::u16string names;
  std::vector<int> types;
  while (TolmZendra_EnumerateNext(e, &name, &type) == 0) {
    names += name;
    types.push_back(type);
  }
  EXPECT_EQ(names, u"amz");
  EXPECT_EQ(types, (std::vector<int>{1, 3, 4}));
  TolmZendra_EnumerateClose(e);
  e = TolmZendra_ObjectEnumerateOpen(object.get(), u"a.k", &error);
  ASSERT_NE(e, nullptr);
  names.clear();
  types.clear();
  while (TolmZendra_EnumerateNext(e, &name, &type) == 0) {
    names += name;
    types.push_back(type);
  }
  // Array elements are listed under their indices as names, with the types of true, "s" and null.
  EXPECT_EQ(names, u"012");
  EXPECT_EQ(types, (std::vector<int>{5, 3, 0}));
  TolmZendra_EnumerateClose(e);
  EXPECT_EQ(TolmZendra_ObjectEnumerateOpen(object.get(), u"m", &error), nullptr);
  EXPECT_EQ(error, 11);
  EXPECT_EQ(TolmZendra_ObjectEnumerateOpen(object.get(), u"q", &error), nullptr);
  EXPECT_EQ(error, 10);
  EXPECT_EQ(TolmZendra_ObjectEnumerateOpen(nullptr, u"", &error), nullptr);
  EXPECT_EQ(error, 2);
  // An enumeration is not freed by the object function, nor an object by the enumeration one.
  e = TolmZendra_ObjectEnumerateOpen(object.get(), u"", &error);
  // Hands an object to the function that closes enumerations; the object must still print its full
  // text on the next line.
  TolmZendra_EnumerateClose(object.get());
  EXPECT_EQ(object.Text(), R"({"a":{"k":[true,"s",null]},"m":"t","z":1})");
  // Both output pointers may be null when the caller just wants to step forward.
  EXPECT_EQ(TolmZendra_EnumerateNext(e, nullptr, nullptr), 0);
  TolmZendra_EnumerateClose(e);
}

}  // namespace
