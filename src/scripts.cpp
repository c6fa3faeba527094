// The scripts the shell injects into every page, and the one quoting rule for
// every text placed into them.

#include "scripts.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

namespace lumivora::shell {

namespace {

bool printable(UChar32 c) {
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return false;
        case U_SPACE_SEPARATOR:
            return c == ' ';
        default:
            return true;
    }
}

void append_code_point(std::string& out, UChar32 c) {
    char buffer[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(buffer, length, c);
    out.append(buffer, static_cast<size_t>(length));
}

}  // namespace

std::string script_string_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT_OR_FFFD(bytes, i, length, c);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !printable(c)) {
            char escape[16];
            std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
            out += escape;
        } else {
            append_code_point(out, c);
        }
    }
    out.push_back('"');
    return out;
}

std::string_view os_word() {
#if defined(__APPLE__)
    return "mac";
#else
    return "linux";
#endif
}

std::string base_url_script(const ServiceBase& service) {
    return "window.__LUMIVORA_URL = " + script_string_literal(service.text) + ";";
}

// The root page is stopped before it is replaced: WebKit keeps parsing the old
// document until the new navigation starts, and its own scripts would run.
std::string desktop_marker_script(const ServiceBase& service) {
    std::string script = "(function(){if(location.origin===";
    script += script_string_literal(service.url.origin().serialize());
    script +=
        "&&location.pathname===\"/\"){window.stop();location.replace(\"/workspace\");return}function g(){var "
        "d=document.documentElement;if(!d)return false;d.setAttribute('data-shell','desktop');d.setAttribute('data-os',";
    script += script_string_literal(os_word());
    script +=
        ");return true}if(!g()){new MutationObserver(function(_,o){if(g())o.disconnect()}).observe(document,{"
        "childList:true})}})();";
    return script;
}

std::string title_bar_colour_script() {
    // Keeps the window (and with it the header bar) in the colour the page
    // declares in --khung, and marks the page as running under the shell's
    // own title bar. A refused or missing bridge is simply ignored.
    return R"JS((function(){
var last="";
function colour(){
var d=document.documentElement;if(!d)return;
d.setAttribute("data-thanh-rieng","");
var v=getComputedStyle(d).getPropertyValue("--khung").trim();
if(!v||v===last)return;
var p=v.split(/[\s,]+/),n=[];
if(p.length<3)return;
for(var i=0;i<p.length;i++){if(p[i]===""||isNaN(Number(p[i])))return;n.push(Number(p[i]))}
last=v;
var b=window.__LUMIVORA_BRIDGE__;if(!b||typeof b.invoke!=="function")return;
var m=b.metadata&&b.metadata.currentWindow;
try{Promise.resolve(b.invoke("plugin:window|set_background_color",{label:m?m.label:undefined,value:[n[0],n[1],n[2],255]})).catch(function(){})}catch(e){}
}
function style(){
if(document.getElementById("lv-thanh-rieng"))return;
if(!document.head)return;
var s=document.createElement("style");s.id="lv-thanh-rieng";
s.textContent="html[data-thanh-rieng] [data-lv-goc-trai]{padding-top:0!important}";
document.head.appendChild(s);
}
function both(){colour();style()}
function start(){both();new MutationObserver(both).observe(document.documentElement,{attributes:true,attributeFilter:["class","style","data-theme"]})}
if(document.documentElement){start()}else{new MutationObserver(function(_,o){if(document.documentElement){o.disconnect();start()}}).observe(document,{childList:true})}
document.addEventListener("DOMContentLoaded",both);
})();)JS";
}

}  // namespace lumivora::shell
