// Popup menus, global memory and the file-list data object of the Windows stand-in.
#include "win32/menu.h"

#include <gtest/gtest.h>

#include <cstring>

#include "win32/shellext.h"

namespace {

// Checks popup menus and the file-list data object through the Windows calls a shell extension
// would make. The menu test builds a menu, reads its items back and then tries bad records and a
// destroyed handle. The data object test fetches a CF_HDROP medium, queries its names while the
// memory is locked, and releases it to see that the old handle is refused.
TEST(MenuTest, ItemsAreInsertedByPositionAndReadBack) {
  HMENU menu = CreatePopupMenu();
  ASSERT_NE(menu, nullptr);
  char16_t text[] = u"First";
  MENUITEMINFOW item{};
  item.cbSize = sizeof item;
  item.fMask = MIIM_STRING | MIIM_ID | MIIM_STATE | MIIM_FTYPE;
  item.wID = 7;
  item.dwTypeData = text;
  ASSERT_TRUE(InsertMenuItemW(menu, 0, TRUE, &item));
  MENUITEMINFOW separator{};
  separator.cbSize = sizeof separator;
  separator.fMask = MIIM_TYPE;
  separator.fType = MFT_SEPARATOR;
  // Position 0 pushes "First" to position 1, where it is read back below.
  ASSERT_TRUE(InsertMenuItemW(menu, 0, TRUE, &separator));  // before the first
  EXPECT_EQ(GetMenuItemCount(menu), 2);
  char16_t read[3] = {};
  MENUITEMINFOW back{};
  back.cbSize = sizeof back;
  back.fMask = MIIM_STRING | MIIM_ID | MIIM_FTYPE;
  back.dwTypeData = read;
  // Room for two characters and the terminator: the text comes back as "Fi", while cch returns the
  // full length, 5.
  back.cch = 3;
  ASSERT_TRUE(GetMenuItemInfoW(menu, 1, TRUE, &back));
  EXPECT_EQ(back.wID, 7u);
  EXPECT_EQ(back.cch, 5u);
  EXPECT_EQ(std::u16string(read), u"Fi");
  ASSERT_TRUE(GetMenuItemInfoW(menu, 0, TRUE, &back));
  EXPECT_EQ(back.fType, MFT_SEPARATOR);
  // Bad records and handles are refused.
  MENUITEMINFOW bad = item;
  bad.cbSize = 12;
  EXPECT_FALSE(InsertMenuItemW(menu, 0, TRUE, &bad));
  bad = item;
  bad.fMask = 0x8000;
  EXPECT_FALSE(InsertMenuItemW(menu, 0, TRUE, &bad));
  // The menu holds two items, so position 5 names none.
  EXPECT_FALSE(SetMenuItemBitmaps(menu, 5, MF_BYPOSITION, nullptr, nullptr));
  EXPECT_TRUE(DestroyMenu(menu));
  EXPECT_EQ(GetMenuItemCount(menu), -1);
  EXPECT_FALSE(InsertMenuItemW(menu, 0, TRUE, &item));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_MENU_HANDLE);
}

TEST(MenuTest, TheFileListDataObjectAndItsNames) {
  IDataObject* data = win32::shell::CreateFileListDataObject({u"C:\\a.txt", u"D:\\\u00fc"});
  FORMATETC wrong{1, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  STGMEDIUM medium{};
  EXPECT_EQ(data->GetData(&wrong, &medium), DV_E_FORMATETC);
  FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
  ASSERT_EQ(data->GetData(&format, &medium), S_OK);
  auto drop = static_cast<HDROP>(medium.hGlobal);
  ASSERT_NE(GlobalLock(drop), nullptr);
  EXPECT_EQ(DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0), 2u);
  // Without a buffer the call returns the length without the terminator: 8 for "C:\a.txt".
  EXPECT_EQ(DragQueryFileW(drop, 0, nullptr, 0), 8u);
  char16_t name[5];
  // A buffer of 5 takes four characters and the terminator, and the return value counts the four
  // copied.
  EXPECT_EQ(DragQueryFileW(drop, 0, name, 5), 4u);
  EXPECT_EQ(std::u16string(name), u"C:\\a");
  char16_t whole[16];
  EXPECT_EQ(DragQueryFileW(drop, 1, whole, 16), 4u);
  EXPECT_EQ(std::u16string(whole), u"D:\\\u00fc");
  // The two files have the indexes 0 and 1, so 2 is past the end.
  EXPECT_EQ(DragQueryFileW(drop, 2, whole, 16), 0u);
  EXPECT_TRUE(GlobalUnlock(drop) == FALSE);  // the last lock is gone
  ReleaseStgMedium(&medium);
  EXPECT_EQ(GlobalLock(drop), nullptr);  // freed: refused, not followed
  EXPECT_EQ(DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0), 0u);
  data->Release();
}

}  // namespace
