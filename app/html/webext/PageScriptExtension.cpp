// Runs the view's page scripts inside the web process and answers with their
// text, so the program's own process never starts a script engine of its own
// (reading a script's result through the browser's run-script call does, and
// that engine is the largest part of the program's memory beyond the view).
//
// The answer is the one the toolkit's run-script call gives: the script's
// value as text (objects as JSON, "undefined" for no value), or a failure
// when it throws. Messages other than the script message are left to the
// other extensions of the folder.
#include <cstring>

#include <webkit2/webkit-web-extension.h>

#include "app/html/webext/protocol/PageScriptMessage.h"

namespace {

// The toolkit's own wrapping: the script runs through eval in a function of
// its own, so its declarations stay local, and its value is turned to text
// in the page. It runs as the listener of an event the page's engine
// dispatches, so what it queued (mutation observers, promise reactions) has
// run when it answers, as after the browser's own script run.
const char kRunner[] = "(function (code) { var out = '__wxexc:'; var target = new EventTarget();"
                       "target.addEventListener('run', function () { out = (function () {"
                       "try { var res = eval(code); "
                       "if (typeof res == 'object') return JSON.stringify(res);"
                       "else if (typeof res == 'undefined') return 'undefined';"
                       "else return String(res); } "
                       "catch (e) { return \"__wxexc:\" + e.name + \": \" + e.message; }})(); });"
                       "target.dispatchEvent(new Event('run')); return out; })";

const char kFailurePrefix[] = "__wxexc:";

WebKitUserMessage* Answer(bool ok, const char* text)
{
    return webkit_user_message_new(jexpagescript::kMessageName, g_variant_new("(bs)", ok, text ? text : ""));
}

WebKitUserMessage* RunScript(WebKitWebPage* page, const char* script)
{
    // Marked old for pages whose frames live in several processes; the
    // view's pages are one frame in one process.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    WebKitFrame* frame = webkit_web_page_get_main_frame(page);
#pragma GCC diagnostic pop
    if (!frame)
        return Answer(false, "");
    JSCContext* context = webkit_frame_get_js_context(frame);
    JSCValue* runner = jsc_context_evaluate(context, kRunner, -1);
    JSCValue* value = nullptr;
    if (runner && jsc_value_is_function(runner))
        value = jsc_value_function_call(runner, G_TYPE_STRING, script, G_TYPE_NONE);
    char* text = value && !jsc_context_get_exception(context) ? jsc_value_to_string(value) : nullptr;
    jsc_context_clear_exception(context);
    WebKitUserMessage* answer = nullptr;
    if (!text)
        answer = Answer(false, "");
    else if (std::strncmp(text, kFailurePrefix, sizeof kFailurePrefix - 1) == 0)
        answer = Answer(false, text + sizeof kFailurePrefix - 1);
    else
        answer = Answer(true, text);
    g_free(text);
    if (value)
        g_object_unref(value);
    if (runner)
        g_object_unref(runner);
    g_object_unref(context);
    return answer;
}

gboolean OnUserMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer)
{
    if (std::strcmp(webkit_user_message_get_name(message), jexpagescript::kMessageName) != 0)
        return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
        webkit_user_message_send_reply(message, Answer(false, ""));
        return TRUE;
    }
    webkit_user_message_send_reply(message, RunScript(page, g_variant_get_string(parameters, nullptr)));
    return TRUE;
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer)
{
    g_signal_connect(page, "user-message-received", G_CALLBACK(OnUserMessage), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension)
{
    g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
}
