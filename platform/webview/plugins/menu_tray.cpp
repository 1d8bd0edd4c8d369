// The menu and tray services. A menu is a tree of items the page builds and holds by resource
// id; a tray icon shows one such menu. Item activations reach the pages as event "menu-event"
// with {id}; clicks on a tray icon as event "tray-icon-event" with {id, click: "Single" |
// "Double", button}.
//
// Page contract ("plugin:menu|<command>"); an item is named by [rid, kind]:
//   new {kind: "Menu" | "Submenu" | "MenuItem" | "Check" | "Icon" | "Predefined",
//        options?: {id?, text?, enabled?, checked?, accelerator?, items?: [[rid, kind], ...]}}
//       -> [rid, id] (an id is made up when none is given; "Predefined" is a separator)
//   create_default -> [rid, id] of an empty menu
//   append / prepend {rid, kind, items: [[rid, kind], ...]} -> null
//   insert {rid, kind, items, position} -> null; position past the end appends
//   remove {rid, kind, item: [rid, kind]} -> null
//   remove_at {rid, kind, position} -> [rid, kind, id] of the removed item, or null
//   items {rid, kind} -> [[rid, kind, id], ...]; get {rid, kind, id} -> [rid, kind] or null
//   text / set_text {rid, kind, text?}; is_enabled / set_enabled {rid, kind, enabled?};
//   is_checked / set_checked {rid, kind, checked?}; set_accelerator {rid, kind, accelerator};
//   set_icon {rid, kind, icon: rid | null} -> the value, or null for the setters
//   popup {rid, kind} -> null; shows the menu at the pointer
//   set_as_app_menu, set_as_window_menu, set_as_help_menu_for_nsapp,
//   set_as_windows_menu_for_nsapp {rid, kind} -> null; this desktop has no application menu
//       bar and the window draws no title bar, so the role is only recorded
//   A container command on an item that holds no items rejects "not a menu"; adding a menu
//   into itself or into one of its own items rejects "a menu cannot contain itself".
// Page contract ("plugin:tray|<command>"):
//   new {options: {id?, icon?: rid, tooltip?, title?, menu?: [rid, kind],
//        showMenuOnLeftClick?: boolean}} -> [rid, id]
//   get_by_id {id} -> rid or null; remove_by_id {id} -> null (the icon disappears)
//   set_icon {rid, icon: rid | null}, set_menu {rid, menu: [rid, kind] | null},
//   set_tooltip {rid, tooltip}, set_title {rid, title}, set_visible {rid, visible},
//   set_icon_as_template {rid, asTemplate}, set_show_menu_on_left_click {rid, onLeft},
//   set_temp_dir_path {rid, path} -> null (template icons and the icon directory have no
//       meaning on this desktop and are only recorded)
#include <fmt/format.h>
#include <gtk/gtk.h>

#include <map>
#include <set>

#include "platform/webview/plugins/plugins.hpp"
#include "platform/webview/tray.hpp"

namespace qorb::webview::plugins {
namespace {

using nlohmann::json;

struct MenuNode {
    std::string kind, id, text, accelerator, role;
    bool enabled = true, checked = false;
    std::shared_ptr<RgbaImage> icon;
    std::vector<std::pair<Rid, std::shared_ptr<MenuNode>>> items;
    std::unique_ptr<Menu> shown;  // the popup built last from this node
    bool container() const { return kind == "Menu" || kind == "Submenu"; }
};

struct Tray {
    TrayOptions options;
    std::shared_ptr<MenuNode> menu;
    std::unique_ptr<TrayIcon> icon;
    std::string title, temp_dir;
    bool template_icon = false;
};

// Whether `target` is `node` or lies somewhere among its items. Each node is looked at once,
// so a menu shared by many branches costs no more than one.
bool reaches(const MenuNode& node, const MenuNode* target, std::set<const MenuNode*>& seen) {
    if (&node == target) return true;
    if (!seen.insert(&node).second) return false;
    for (const auto& [rid, item] : node.items)
        if (reaches(*item, target, seen)) return true;
    return false;
}

std::vector<MenuEntry> entries_of(const MenuNode& node) {
    std::vector<MenuEntry> out;
    for (const auto& [rid, item] : node.items) {
        if (item->kind == "Predefined")
            out.push_back(MenuEntry::divider());
        else if (item->container())
            for (auto& e : entries_of(*item)) out.push_back(std::move(e));  // flattened
        else
            out.push_back(MenuEntry::item(item->id, item->text, item->enabled));
    }
    return out;
}

}  // namespace

void install_menu(Host& host) {
    constexpr std::string_view kService = "menu";
    auto h = host.shared_from_this();
    auto next_id = std::make_shared<int>(0);
    const auto node_of = [h](const json& ref) {
        const json rid = ref.is_array() && !ref.empty() ? ref[0] : ref;
        if (!rid.is_number_unsigned()) throw Refusal("expected an item [rid, kind]");
        auto node = h->resources().get<MenuNode>(rid.get<Rid>());
        if (!node) throw Refusal(node.error());
        return std::pair{rid.get<Rid>(), *node};
    };
    const auto self = [node_of](const Call& c) { return node_of(c.arg<json>("rid")).second; };
    const auto menu = [self](const Call& c) {
        auto node = self(c);
        if (!node->container()) throw Refusal("not a menu");
        return node;
    };
    const auto add_items = [node_of](MenuNode& into, const json& items, std::size_t at) {
        if (!items.is_array()) throw Refusal("expected items [[rid, kind], ...]");
        at = std::min(at, into.items.size());
        std::vector<std::pair<Rid, std::shared_ptr<MenuNode>>> added;
        for (const auto& ref : items) {
            auto item = node_of(ref);
            // A cycle would make showing the menu recurse without end.
            std::set<const MenuNode*> seen;
            if (reaches(*item.second, &into, seen)) throw Refusal("a menu cannot contain itself");
            added.push_back(std::move(item));
        }
        into.items.insert(into.items.begin() + static_cast<std::ptrdiff_t>(at), added.begin(),
                          added.end());
    };
    const auto make = [h, next_id, add_items](std::string kind, const json& o) {
        auto node = std::make_shared<MenuNode>();
        node->kind = std::move(kind);
        node->id = o.value("id", json()).is_string() ? o["id"].get<std::string>()
                                                     : fmt::format("menu-{}", ++*next_id);
        node->text = o.value("text", json()).is_string() ? o["text"].get<std::string>() : "";
        node->enabled =
            o.value("enabled", json(true)).is_boolean() ? o.value("enabled", true) : true;
        node->checked =
            o.value("checked", json(false)).is_boolean() ? o.value("checked", false) : false;
        node->accelerator =
            o.value("accelerator", json()).is_string() ? o["accelerator"].get<std::string>() : "";
        if (o.contains("items")) add_items(*node, o["items"], 0);
        const Rid rid = h->resources().add(node);
        return json::array({rid, node->id});
    };
    host.add(kService, "new", [make](const Call& c) -> Outcome {
        const auto kind = c.arg<std::string>("kind");
        static const std::set<std::string> kinds{"Menu",  "Submenu", "MenuItem",
                                                 "Check", "Icon",    "Predefined"};
        if (!kinds.contains(kind))
            throw Refusal(argument_error_text(c.command, "kind", "unknown item kind"));
        const auto options = c.args.value("options", json::object());
        return make(kind, options.is_object() ? options : json::object());
    });
    host.add(kService, "create_default",
             [make](const Call&) -> Outcome { return make("Menu", json::object()); });
    host.add(kService, "append", [menu, add_items](const Call& c) -> Outcome {
        auto m = menu(c);
        add_items(*m, c.arg<json>("items"), m->items.size());
        return nullptr;
    });
    host.add(kService, "prepend", [menu, add_items](const Call& c) -> Outcome {
        add_items(*menu(c), c.arg<json>("items"), 0);
        return nullptr;
    });
    host.add(kService, "insert", [menu, add_items](const Call& c) -> Outcome {
        add_items(*menu(c), c.arg<json>("items"), c.arg<std::size_t>("position"));
        return nullptr;
    });
    host.add(kService, "remove", [menu, node_of](const Call& c) -> Outcome {
        auto m = menu(c);
        const auto [rid, item] = node_of(c.arg<json>("item"));
        std::erase_if(m->items, [&](const auto& entry) { return entry.first == rid; });
        return nullptr;
    });
    host.add(kService, "remove_at", [menu](const Call& c) -> Outcome {
        auto m = menu(c);
        const auto at = c.arg<std::size_t>("position");
        if (at >= m->items.size()) return nullptr;
        auto [rid, item] = m->items[at];
        m->items.erase(m->items.begin() + static_cast<std::ptrdiff_t>(at));
        return json::array({rid, item->kind, item->id});
    });
    host.add(kService, "items", [menu](const Call& c) -> Outcome {
        json list = json::array();
        for (const auto& [rid, item] : menu(c)->items)
            list.push_back(json::array({rid, item->kind, item->id}));
        return list;
    });
    host.add(kService, "get", [menu](const Call& c) -> Outcome {
        const auto id = c.arg<std::string>("id");
        for (const auto& [rid, item] : menu(c)->items)
            if (item->id == id) return json::array({rid, item->kind});
        return nullptr;
    });
    host.add(kService, "text", [self](const Call& c) -> Outcome { return self(c)->text; });
    host.add(kService, "set_text", [self](const Call& c) -> Outcome {
        self(c)->text = c.arg<std::string>("text");
        return nullptr;
    });
    host.add(kService, "is_enabled", [self](const Call& c) -> Outcome { return self(c)->enabled; });
    host.add(kService, "set_enabled", [self](const Call& c) -> Outcome {
        self(c)->enabled = c.arg<bool>("enabled");
        return nullptr;
    });
    host.add(kService, "is_checked", [self](const Call& c) -> Outcome { return self(c)->checked; });
    host.add(kService, "set_checked", [self](const Call& c) -> Outcome {
        self(c)->checked = c.arg<bool>("checked");
        return nullptr;
    });
    host.add(kService, "set_accelerator", [self](const Call& c) -> Outcome {
        self(c)->accelerator = c.arg<std::optional<std::string>>("accelerator").value_or("");
        return nullptr;
    });
    host.add(kService, "set_icon", [h, self](const Call& c) -> Outcome {
        auto node = self(c);
        const auto icon = c.arg<std::optional<Rid>>("icon");
        if (!icon) {
            node->icon.reset();
            return nullptr;
        }
        auto image = h->resources().get<RgbaImage>(*icon);
        if (!image) return std::unexpected(image.error());
        node->icon = *image;
        return nullptr;
    });
    host.add(kService, "popup", [h, menu](const Call& c) -> Outcome {
        auto m = menu(c);
        std::weak_ptr<Host> weak = h;
        m->shown = std::make_unique<Menu>(entries_of(*m), [weak](const std::string& id) {
            if (auto host = weak.lock()) host->app().emit("menu-event", {{"id", id}});
        });
        gtk_menu_popup_at_pointer(GTK_MENU(m->shown->native()), nullptr);
        return nullptr;
    });
    for (const char* role : {"set_as_app_menu", "set_as_window_menu", "set_as_help_menu_for_nsapp",
                             "set_as_windows_menu_for_nsapp"})
        host.add(kService, role, [menu, role](const Call& c) -> Outcome {
            menu(c)->role = role;
            return nullptr;
        });
}

void install_tray(Host& host) {
    constexpr std::string_view kService = "tray";
    auto h = host.shared_from_this();
    auto by_id = std::make_shared<std::map<std::string, Rid>>();
    auto next_id = std::make_shared<int>(0);
    std::weak_ptr<Host> weak = h;

    // (Re)creates the icon from its settings; the status icon takes its menu and its
    // left-click behaviour only when it is made.
    const auto rebuild = [weak](Tray& tray) {
        std::shared_ptr<Menu> menu;
        if (tray.menu)
            menu = std::make_shared<Menu>(entries_of(*tray.menu), [weak](const std::string& id) {
                if (auto host = weak.lock()) host->app().emit("menu-event", {{"id", id}});
            });
        const std::string id = tray.options.id;
        tray.icon = std::make_unique<TrayIcon>(tray.options, menu, [weak, id](const TrayEvent& e) {
            if (auto host = weak.lock())
                host->app().emit("tray-icon-event",
                                 {{"id", id},
                                  {"click", e.click == TrayClick::Single ? "Single" : "Double"},
                                  {"button", e.button}});
        });
    };
    const auto tray_of = [h](const Call& c) {
        auto tray = h->resources().get<Tray>(c.arg<Rid>("rid"));
        if (!tray) throw Refusal(tray.error());
        return *tray;
    };
    const auto image = [h](const json& rid) -> std::optional<RgbaImage> {
        if (rid.is_null()) return std::nullopt;
        if (!rid.is_number_unsigned()) throw Refusal("expected an image resource id");
        auto found = h->resources().get<RgbaImage>(rid.get<Rid>());
        if (!found) throw Refusal(found.error());
        return **found;
    };
    const auto menu_node = [h](const json& ref) -> std::shared_ptr<MenuNode> {
        if (ref.is_null()) return nullptr;
        const json rid = ref.is_array() && !ref.empty() ? ref[0] : ref;
        if (!rid.is_number_unsigned()) throw Refusal("expected a menu [rid, kind]");
        auto found = h->resources().get<MenuNode>(rid.get<Rid>());
        if (!found) throw Refusal(found.error());
        return *found;
    };

    host.add(kService, "new",
             [h, by_id, next_id, rebuild, image, menu_node](const Call& c) -> Outcome {
                 auto o = c.args.value("options", json::object());
                 if (!o.is_object()) o = json::object();
                 auto tray = std::make_shared<Tray>();
                 tray->options.id = o.value("id", json()).is_string()
                                        ? o["id"].get<std::string>()
                                        : fmt::format("tray-{}", ++*next_id);
                 if (by_id->contains(tray->options.id))
                     return std::unexpected("a tray icon with id " + tray->options.id + " exists");
                 if (auto icon = image(o.value("icon", json())))
                     tray->options.icon = std::move(*icon);
                 if (o.value("tooltip", json()).is_string())
                     tray->options.tooltip = o["tooltip"].get<std::string>();
                 if (o.value("title", json()).is_string())
                     tray->title = o["title"].get<std::string>();
                 if (o.value("showMenuOnLeftClick", json()).is_boolean())
                     tray->options.menu_on_left_click = o["showMenuOnLeftClick"].get<bool>();
                 tray->menu = menu_node(o.value("menu", json()));
                 rebuild(*tray);
                 const Rid rid = h->resources().add(tray);
                 (*by_id)[tray->options.id] = rid;
                 return json::array({rid, tray->options.id});
             });
    host.add(kService, "get_by_id", [h, by_id](const Call& c) -> Outcome {
        const auto it = by_id->find(c.arg<std::string>("id"));
        if (it == by_id->end() || !h->resources().get<Tray>(it->second)) return nullptr;
        return it->second;
    });
    host.add(kService, "remove_by_id", [h, by_id](const Call& c) -> Outcome {
        const auto it = by_id->find(c.arg<std::string>("id"));
        if (it == by_id->end()) return nullptr;
        if (auto tray = h->resources().get<Tray>(it->second)) (*tray)->icon.reset();
        h->resources().close(it->second);
        by_id->erase(it);
        return nullptr;
    });
    host.add(kService, "set_icon", [tray_of, image](const Call& c) -> Outcome {
        auto tray = tray_of(c);
        tray->options.icon = image(c.args.value("icon", json())).value_or(RgbaImage{});
        tray->icon->set_icon(tray->options.icon);
        return nullptr;
    });
    host.add(kService, "set_menu", [tray_of, menu_node, rebuild](const Call& c) -> Outcome {
        auto tray = tray_of(c);
        tray->menu = menu_node(c.args.value("menu", json()));
        rebuild(*tray);
        return nullptr;
    });
    host.add(kService, "set_tooltip", [tray_of](const Call& c) -> Outcome {
        auto tray = tray_of(c);
        tray->options.tooltip = c.arg<std::optional<std::string>>("tooltip").value_or("");
        tray->icon->set_tooltip(tray->options.tooltip);
        return nullptr;
    });
    host.add(kService, "set_title", [tray_of](const Call& c) -> Outcome {
        tray_of(c)->title = c.arg<std::optional<std::string>>("title").value_or("");
        return nullptr;
    });
    host.add(kService, "set_visible", [tray_of](const Call& c) -> Outcome {
        tray_of(c)->icon->set_visible(c.arg<bool>("visible"));
        return nullptr;
    });
    host.add(kService, "set_icon_as_template", [tray_of](const Call& c) -> Outcome {
        tray_of(c)->template_icon = c.arg<bool>("asTemplate");
        return nullptr;
    });
    host.add(kService, "set_show_menu_on_left_click", [tray_of, rebuild](const Call& c) -> Outcome {
        auto tray = tray_of(c);
        tray->options.menu_on_left_click = c.arg<bool>("onLeft");
        rebuild(*tray);
        return nullptr;
    });
    host.add(kService, "set_temp_dir_path", [tray_of](const Call& c) -> Outcome {
        tray_of(c)->temp_dir = c.arg<std::optional<std::string>>("path").value_or("");
        return nullptr;
    });
}

}  // namespace qorb::webview::plugins
