#pragma once
// The managed state objects: one object per type, registered before the application runs and
// shared by every command, handler and task until the process ends.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace vestral::dispatch {

class StateRegistry {
public:
    // Registers T under its full name. A second registration of a type is a start-up defect:
    // it stops the process with "state for type '{}' is already being managed".
    template <class T, class... Args>
    T& manage(std::string_view full_name, Args&&... args) {
        auto holder = std::make_shared<T>(std::forward<Args>(args)...);
        T& ref = *holder;
        insert(typeid(T), std::string(full_name), std::shared_ptr<void>(std::move(holder)));
        return ref;
    }

    // Registers an object made elsewhere under T, such as a platform implementation of an
    // interface.
    template <class T>
    T& adopt(std::string_view full_name, std::shared_ptr<T> object) {
        T& ref = *object;
        insert(typeid(T), std::string(full_name), std::shared_ptr<void>(std::move(object)));
        return ref;
    }

    template <class T>
    T* try_get() const {
        return static_cast<T*>(find(typeid(T)));
    }

    // Reading a type that was never registered stops the process, naming the type.
    template <class T>
    T& get() const {
        T* p = try_get<T>();
        if (p == nullptr) missing(typeid(T));
        return *p;
    }

    // The full names in registration order.
    const std::vector<std::string>& names() const { return order_; }

private:
    struct Entry {
        std::string name;
        std::shared_ptr<void> object;
    };
    void insert(std::type_index type, std::string name, std::shared_ptr<void> object);
    void* find(std::type_index type) const;
    [[noreturn]] static void missing(const std::type_info& type);

    std::map<std::type_index, Entry> entries_;
    std::vector<std::string> order_;
};

}  // namespace vestral::dispatch
