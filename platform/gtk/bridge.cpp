// The page bridge: how a page asks native code to run a command.
//
// WebKit cannot tell the native side which frame sent a script message, and
// a handler in the page's own script world is reachable from every frame,
// cross-origin iframes included. So the handler lives in a script world of
// its own, and only a top-frame script in that world can reach it. That
// script relays for the main frame's page (through DOM events, which both
// worlds see) and reports the address of its own document with every
// request, so a request is always decided by the address of the main-frame
// document that made it; sub-frames get no bridge at all. It also runs the
// drag strip, so a page cannot interfere with it.
//
// Pop-ups share their opener's scripts and message handler (WebKit keeps the
// opener's content manager for a related view, whatever manager it is
// given), so neither can carry a window's label. The native side tells each
// web view's bridge world its label as each document is committed instead;
// requests wait for it, and the handler finds the window by that label.

#include <string>

#include "glib_callbacks.hpp"
#include "glib_ptr.hpp"
#include "internals.hpp"
#include "lumivora/platform/page_requests.hpp"
#include "window_commands.hpp"

namespace lumivora::platform {

namespace {

constexpr const char* bridge_world = "lumivora-bridge";
constexpr const char* handler_name = "lumivoraBridge";
constexpr const char* installed_key = "lumivora-page-bridge";

// Main world, top frame: the object pages use. Requests and replies cross
// to the bridge world as JSON text in DOM events. WebKit runs the two
// worlds' document-start scripts in no fixed order, so requests wait here
// until the bridge world says it is ready (it answers a hello, and speaks
// up by itself once it knows its window).
constexpr const char* page_script = R"JS((function(){
if(window.__LUMIVORA_BRIDGE__)return;
var doc=document,pending=Object.create(null),next=0,ready=false,outbox=[];
var metadata={currentWindow:{label:undefined},currentWebview:{label:undefined}};
function send(detail){doc.dispatchEvent(new CustomEvent("lumivora-bridge:request",{detail:detail}))}
doc.addEventListener("lumivora-bridge:ready",function(e){
if(typeof e.detail!=="string")return;
metadata.currentWindow.label=e.detail;metadata.currentWebview.label=e.detail;
if(ready)return;
ready=true;
var o=outbox;outbox=[];for(var i=0;i<o.length;i++)send(o[i]);
});
doc.addEventListener("lumivora-bridge:reply",function(e){
if(typeof e.detail!=="string")return;
var d;try{d=JSON.parse(e.detail)}catch(_){return}
var p=d&&pending[d.id];if(!p)return;
delete pending[d.id];
if(d.ok)p.resolve(d.value);else p.reject(d.error);
});
function invoke(cmd,args){
return new Promise(function(resolve,reject){
var id=++next,detail;
try{detail=JSON.stringify({id:id,cmd:String(cmd),args:args===undefined?{}:args})}catch(e){reject(String(e));return}
pending[id]={resolve:resolve,reject:reject};
if(ready)send(detail);else outbox.push(detail);
});
}
Object.defineProperty(window,"__LUMIVORA_BRIDGE__",{value:Object.freeze({invoke:invoke,metadata:metadata})});
doc.dispatchEvent(new CustomEvent("lumivora-bridge:hello"));
})();)JS";

// Bridge world, top frame: the only code that can reach the handler.
constexpr const char* bridge_script = R"JS((function(){
var handlers=window.webkit&&window.webkit.messageHandlers;
var handler=handlers&&handlers.lumivoraBridge;
if(!handler)return;
var doc=document,label=null,queue=[];
function post(cmd,args){
return new Promise(function(resolve,reject){
function send(){
var message=JSON.stringify({window:label,page:location.href,cmd:cmd,args:args});
handler.postMessage(message).then(resolve,function(e){reject(e&&typeof e.message==="string"?e.message:String(e))});
}
if(label===null)queue.push(send);else send();
});
}
function announce(){doc.dispatchEvent(new CustomEvent("lumivora-bridge:ready",{detail:label}))}
function reply(id,ok,value){
var d=ok?{id:id,ok:true,value:value===undefined?null:value}:{id:id,ok:false,error:value};
doc.dispatchEvent(new CustomEvent("lumivora-bridge:reply",{detail:JSON.stringify(d)}));
}
doc.addEventListener("lumivora-bridge:request",function(e){
if(typeof e.detail!=="string")return;
var d;try{d=JSON.parse(e.detail)}catch(_){return}
if(!d||typeof d.cmd!=="string")return;
post(d.cmd,d.args===undefined?{}:d.args).then(function(v){reply(d.id,true,v)},function(err){reply(d.id,false,err)});
});
doc.addEventListener("lumivora-bridge:hello",function(){if(label!==null)announce()});
window.__lumivoraBridgeInit=function(l){
if(typeof l!=="string"||label!==null)return;
label=l;announce();
var q=queue;queue=[];for(var i=0;i<q.length;i++)q[i]();
};
if(typeof window.__lumivoraBridgeLabel==="string")window.__lumivoraBridgeInit(window.__lumivoraBridgeLabel);

var marker="data-lumivora-drag-region";
var clickable="a,button,input,select,textarea,label,summary,option,[contenteditable]:not([contenteditable=false]),[role=button],[role=link]";
var armed=false,armedX=0,armedY=0;
function ignore(){}
window.addEventListener("mousedown",function(e){
armed=false;
if(e.button!==0)return;
var t=e.target;
if(!t||t.nodeType!==1||t.getAttribute(marker)!==""||t.closest(clickable))return;
if(e.detail===2){armed=true;armedX=e.screenX;armedY=e.screenY}
else if(e.detail===1)post("plugin:window|start_dragging",{}).catch(ignore);
},true);
window.addEventListener("mousemove",function(e){
if(armed&&(e.screenX!==armedX||e.screenY!==armedY))armed=false;
},true);
window.addEventListener("mouseup",function(e){
if(e.button!==0||!armed)return;
armed=false;
if(e.screenX===armedX&&e.screenY===armedY)post("plugin:window|internal_toggle_maximize",{}).catch(ignore);
},true);
})();)JS";

gboolean answer_message(App& app, const PageCommands& commands, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto answer = [&]() -> Result<Json> {
        if (!jsc_value_is_string(value)) return Error{"invalid page request: not a string"};
        GCharPtr text(jsc_value_to_string(value));
        auto request = parse_page_request(text.get());
        if (!request) return request.error();
        // The lock is held while the request is decided, not while it runs.
        Admission admission =
            app.with_access_control([&](const AccessControl& access) { return admit_page_request(access, *request); });
        return commands.run(admission, *request);
    }();
    if (!answer) {
        webkit_script_message_reply_return_error_message(reply, answer.error().message.c_str());
        return TRUE;
    }
    GObjectPtr<JSCValue> result(jsc_value_new_from_json(jsc_value_get_context(value), answer->dump().c_str()));
    webkit_script_message_reply_return_value(reply, result.get());
    return TRUE;
}

void tell_label(WebKitWebView* view, WebKitLoadEvent event, const std::string& window_label) {
    // Once per document, as soon as it is committed: the script runs in that
    // document's bridge world, and whichever runs first, this or the world's
    // own script, the label reaches the bridge. Telling it again when the
    // load finished would reach the same document, and that second script
    // ran just when the start page hands over to the service, delaying the
    // switch.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const std::string label = Json(window_label).dump();
    // The script's last value is a function on purpose: WebKit cannot carry
    // one back, so it drops the result in the web process. Any value it can
    // carry (undefined included) makes WebKit start a JavaScript engine in
    // this process just to convert the unused result, costing about 6 MiB
    // and CPU time before the first page shows.
    const std::string script = "(function(l){if(typeof window.__lumivoraBridgeInit===\"function\")"
                               "window.__lumivoraBridgeInit(l);else window.__lumivoraBridgeLabel=l})(" +
                               label + ");(function(){})";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), bridge_world,
                                        nullptr, nullptr, nullptr, nullptr);
}

// Into the top frame only, at document start; the page's world when
// `world` is null.
void add_script(WebKitUserContentManager* scripts, const char* source, const char* world) {
    GPtr<WebKitUserScript, webkit_user_script_unref> script(
        world ? webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
              : webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(scripts, script.get());
}

constexpr const char* held_press_key = "lumivora-held-press";

gboolean keep_press(GtkWidget* view, GdkEventButton* event) {
    // A double click's second press comes as a plain press first; the
    // 2BUTTON event that follows it is not one a move can start from.
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
        g_object_set_data_full(G_OBJECT(view), held_press_key, gdk_event_copy(reinterpret_cast<GdkEvent*>(event)),
                               reinterpret_cast<GDestroyNotify>(gdk_event_free));
    }
    return FALSE;
}

gboolean drop_press(GtkWidget* view, GdkEventButton* event) {
    if (event->button == GDK_BUTTON_PRIMARY) g_object_set_data(G_OBJECT(view), held_press_key, nullptr);
    return FALSE;
}

}  // namespace

const GdkEventButton* held_primary_press(WebKitWebView* view) {
    return static_cast<const GdkEventButton*>(g_object_get_data(G_OBJECT(view), held_press_key));
}

void install_page_bridge(App& app, WebKitUserContentManager* scripts) {
    if (g_object_get_data(G_OBJECT(scripts), installed_key)) return;
    g_object_set_data(G_OBJECT(scripts), installed_key, GINT_TO_POINTER(1));
    // A pop-up goes on using its opener's manager after the opener closed,
    // but WebKit drops the messages of a manager whose object is gone. So
    // every manager with a bridge is kept for the rest of the run: one small
    // object per window ever opened.
    app.internals().bridged_content.push_back(retain(scripts));

    add_script(scripts, page_script, nullptr);
    add_script(scripts, bridge_script, bridge_world);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(scripts, handler_name, bridge_world)) {
        g_warning("lumivora: the page bridge's message handler could not be registered");
        return;
    }
    PageCommands commands;
    add_window_commands(app, commands);
    const std::string signal = std::string("script-message-with-reply-received::") + handler_name;
    connect_signal(scripts, signal.c_str(),
                   [&app, commands = std::move(commands)](WebKitUserContentManager*, JSCValue* value,
                                                          WebKitScriptMessageReply* reply) -> gboolean {
                       return answer_message(app, commands, value, reply);
                   });
}

void attach_page_bridge(App&, const std::shared_ptr<NativeWindow>& native) {
    // The drag strip's request arrives after the press it answers, through
    // the page; the press itself (its device, button, time and, on Wayland,
    // the serial of its grab) is what a window manager or compositor needs
    // to start a move. So the view keeps its last primary-button press until
    // the button goes up again. Both handlers let the event through.
    connect_signal(native->view, "button-press-event",
                   [](GtkWidget* view, GdkEventButton* event) -> gboolean { return keep_press(view, event); });
    connect_signal(native->view, "button-release-event",
                   [](GtkWidget* view, GdkEventButton* event) -> gboolean { return drop_press(view, event); });
    connect_signal(native->view, "load-changed",
                   [label = native->label](WebKitWebView* view, WebKitLoadEvent event) { tell_label(view, event, label); });
}

}  // namespace lumivora::platform
