// Our WebView2 declarations against WebView2.idl of SDK 1.0.1343.22: the IID
// of every interface and the vtable slot of every function we call or
// implement. The runtime is Microsoft's binary: a wrong IID or slot would
// only show on a real Windows machine, as a failed query or a crash.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "platform/windows/desktop/webview2_api.hpp"

namespace corvanta::platform::desktop::webview2 {
namespace {

// Gives the lower-case form without braces, as the table below spells it: 8-4-4-4-12 hex digits
// with four hyphens make 36 characters, so 40 leave room for the terminator. Data4 is printed byte
// by byte because its eight bytes are split 2 and 6 by the last hyphen.
std::string text_of(const GUID& g) {
    char out[40];
    std::snprintf(out, sizeof out, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return out;
}

TEST(WebView2Api, InterfaceIdsAreTheSdks) {
    const std::pair<GUID, const char*> ids[] = {
        {ICoreWebView2Environment::iid, "b96d755e-0319-4e92-a296-23436f46a1fc"},
        {ICoreWebView2EnvironmentOptions::iid, "2fde08a8-1e9a-4766-8c05-95a9ceb9d1c5"},
        {ICoreWebView2Controller::iid, "4d00c0d1-9434-4eb6-8078-8697a560334f"},
        {ICoreWebView2Controller2::iid, "c979903e-d4ca-4228-92eb-47ee3fa96eab"},
        {ICoreWebView2::iid, "76eceacb-0462-4d94-ac83-423a6793775e"},
        {ICoreWebView2Settings::iid, "e562e4f0-d7fa-43ac-8d71-c05150499f00"},
        {ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::iid, "4e8a3389-c9d8-4bd2-b6b5-124fee6cc14d"},
        {ICoreWebView2CreateCoreWebView2ControllerCompletedHandler::iid, "6c4819f3-c9b7-4260-8127-c9f5bde7f68c"},
        {ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler::iid,
         "b99369f3-9b11-47b5-bc6f-8e7895fcea17"},
        {ICoreWebView2ExecuteScriptCompletedHandler::iid, "49511172-cc67-4bca-9923-137112f4c4cc"},
    };
    // Compared as text, so that a mismatch prints two readable ids; EXPECT lets the remaining rows
    // run after a failure.
    for (const auto& [id, expected] : ids) EXPECT_EQ(text_of(id), expected);
}

// An object whose vtable slot i records i when called: a call through one of
// our interface pointers shows which slot the compiler uses. On x64 the
// caller cleans up the arguments, so one entry shape serves every function.
int called_slot = -1;

template <int I>
HRESULT STDMETHODCALLTYPE record_slot(void*) {
    called_slot = I;
    return S_OK;
}

// Expands 0, 1, 2 and so on into record_slot<0>, record_slot<1>, record_slot<2>, so that entry i
// of the table records i.
template <std::size_t... I>
std::array<void*, sizeof...(I)> slot_table(std::index_sequence<I...>) {
    return {reinterpret_cast<void*>(&record_slot<int(I)>)...};
}

// Laid out like the start of a COM object, whose first member is the pointer to its vtable. No
// other member is needed, since record_slot does not touch the object.
struct SlotProbe {
    void* const* vtable;
};

template <class I>
int slot_of(const std::function<void(I&)>& call) {
    // Static, so the table is built once per interface type. Its 40 entries must exceed the
    // highest slot called, 29 at present; a call to slot 40 or above would read past the end.
    static const auto table = slot_table(std::make_index_sequence<40>{});
    SlotProbe probe{table.data()};
    // Reset first, so that a lambda that reaches no slot returns -1 and not the number left by the
    // previous case.
    called_slot = -1;
    // The call reads the vtable pointer from probe and jumps through the slot the compiler chose
    // for that function. For Release that is entry 2, so record_slot<2> runs and 2 is returned.
    call(*reinterpret_cast<I*>(&probe));
    return called_slot;
}

TEST(WebView2Api, FunctionsSitInTheIdlsSlots) {
    const RECT rect{};
    // Slots count from zero and include inherited functions. IUnknown takes 0 to 2, so the first
    // function an interface adds is in slot 3, as with the Invoke of the handlers.
    // ICoreWebView2Controller2 continues after ICoreWebView2Controller, whose get_CoreWebView2 is
    // in 25, so its own functions begin at 26 and put_DefaultBackgroundColor is expected in 27.
    // The slots are measured while this table is initialised, one row after another, so the shared
    // called_slot is read before the next row resets it.
    const struct {
        const char* function;
        int slot;
        int idl_slot;
    } cases[] = {
        {"IUnknown::Release", slot_of<ICoreWebView2>([](auto& i) { i.Release(); }), 2},
        {"ICoreWebView2Environment::CreateCoreWebView2Controller",
         slot_of<ICoreWebView2Environment>([](auto& i) { i.CreateCoreWebView2Controller(nullptr, nullptr); }), 3},
        {"ICoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments",
         slot_of<ICoreWebView2EnvironmentOptions>([](auto& i) { i.get_AdditionalBrowserArguments(nullptr); }), 3},
        {"ICoreWebView2EnvironmentOptions::get_Language",
         slot_of<ICoreWebView2EnvironmentOptions>([](auto& i) { i.get_Language(nullptr); }), 5},
        {"ICoreWebView2EnvironmentOptions::get_TargetCompatibleBrowserVersion",
         slot_of<ICoreWebView2EnvironmentOptions>([](auto& i) { i.get_TargetCompatibleBrowserVersion(nullptr); }),
         7},
        {"ICoreWebView2EnvironmentOptions::put_AllowSingleSignOnUsingOSPrimaryAccount",
         slot_of<ICoreWebView2EnvironmentOptions>(
             [](auto& i) { i.put_AllowSingleSignOnUsingOSPrimaryAccount(FALSE); }),
         10},
        {"ICoreWebView2Controller::put_Bounds",
         slot_of<ICoreWebView2Controller>([&](auto& i) { i.put_Bounds(rect); }), 6},
        {"ICoreWebView2Controller::Close", slot_of<ICoreWebView2Controller>([](auto& i) { i.Close(); }), 24},
        {"ICoreWebView2Controller::get_CoreWebView2",
         slot_of<ICoreWebView2Controller>([](auto& i) { i.get_CoreWebView2(nullptr); }), 25},
        {"ICoreWebView2Controller2::put_DefaultBackgroundColor",
         slot_of<ICoreWebView2Controller2>([](auto& i) { i.put_DefaultBackgroundColor(Color{}); }), 27},
        {"ICoreWebView2::get_Settings", slot_of<ICoreWebView2>([](auto& i) { i.get_Settings(nullptr); }), 3},
        {"ICoreWebView2::Navigate", slot_of<ICoreWebView2>([](auto& i) { i.Navigate(nullptr); }), 5},
        {"ICoreWebView2::AddScriptToExecuteOnDocumentCreated",
         slot_of<ICoreWebView2>([](auto& i) { i.AddScriptToExecuteOnDocumentCreated(nullptr, nullptr); }), 27},
        {"ICoreWebView2::ExecuteScript",
         slot_of<ICoreWebView2>([](auto& i) { i.ExecuteScript(nullptr, nullptr); }), 29},
        {"ICoreWebView2Settings::put_IsWebMessageEnabled",
         slot_of<ICoreWebView2Settings>([](auto& i) { i.put_IsWebMessageEnabled(FALSE); }), 6},
        {"ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::Invoke",
         slot_of<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
             [](auto& i) { i.Invoke(S_OK, nullptr); }),
         3},
        {"ICoreWebView2CreateCoreWebView2ControllerCompletedHandler::Invoke",
         slot_of<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
             [](auto& i) { i.Invoke(S_OK, nullptr); }),
         3},
        {"ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler::Invoke",
         slot_of<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
             [](auto& i) { i.Invoke(S_OK, nullptr); }),
         3},
        {"ICoreWebView2ExecuteScriptCompletedHandler::Invoke",
         slot_of<ICoreWebView2ExecuteScriptCompletedHandler>([](auto& i) { i.Invoke(S_OK, nullptr); }), 3},
    };
    for (const auto& c : cases) EXPECT_EQ(c.slot, c.idl_slot) << c.function;
}

}  // namespace
}  // namespace corvanta::platform::desktop::webview2
