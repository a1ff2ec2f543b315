// Traits: named, typed values attached to netlist objects of one owner kind.
#pragma once

#include "kova_db/kova_db_types.h"

#include <array>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// ---------------------------------------------------------------------------------------
// Traits

enum class KOVA_TRAIT_OWNER : uint8_t { MODULE, INSTANCE, PORT, INST_PORT };

// A trait belongs to one owner kind (module, instance, port, inst port). Int and bool values
// are dense per owner id, string values sparse; an owner without a value answers the default.
class KOVA_TRAIT {
  public:
    // Virtual, so a trait of any value type can be destroyed through a pointer to this base.
    virtual ~KOVA_TRAIT() = default;
    const std::string& get_name() const { return m_name; }
    KOVA_TRAIT_OWNER get_owner_kind() const { return m_owner; }
    // k must be 0, 1 or 2; the array is indexed without a check.
    const std::string& get_description(int k) const { return m_desc[k]; }

  protected:
    KOVA_TRAIT(std::string name, KOVA_TRAIT_OWNER owner)
        : m_name(std::move(name)), m_owner(owner) {}
    // The constructor leaves the descriptions empty and there is no setter; as a friend, KOVA_DB
    // can reach them directly.
    friend class KOVA_DB;
    std::string m_name;
    KOVA_TRAIT_OWNER m_owner;
    std::array<std::string, 3> m_desc;
};

// Values sit in a vector indexed directly by owner id, so memory follows the highest id ever set,
// not the number of owners with a value.
template <class T> class KOVA_DENSE_TRAIT : public KOVA_TRAIT {
  public:
    // Reading an id past the end answers the default without growing the vector.
    T get(uint32_t owner_id) const {
        return owner_id < m_values.size() ? m_values[owner_id] : m_default;
    }
    void set(uint32_t owner_id, T v) {
        // Growth fills the gap with the default: with three values and default 7, setting id 5
        // makes the size 6, and ids 3 and 4 still read 7. It can also reallocate, so a set must
        // not run alongside a get.
        if (owner_id >= m_values.size())
            m_values.resize(owner_id + 1, m_default);
        m_values[owner_id] = v;
    }
    T get_default() const { return m_default; }

  protected:
    KOVA_DENSE_TRAIT(std::string name, KOVA_TRAIT_OWNER owner, T dflt)
        : KOVA_TRAIT(std::move(name), owner), m_default(dflt) {}
    // Gaps are filled with copies of this, so changing it later would leave slots already in the
    // vector at the old default.
    T m_default;
    std::vector<T> m_values;
};

// Stored as uint8_t, each flag has its own byte in an ordinary array, unlike the packed
// std::vector<bool>.
class KOVA_BOOL_TRAIT : public KOVA_DENSE_TRAIT<uint8_t> {
  public:
    KOVA_BOOL_TRAIT(std::string name, KOVA_TRAIT_OWNER owner, bool dflt)
        : KOVA_DENSE_TRAIT(std::move(name), owner, dflt ? 1 : 0) {}
};

class KOVA_INT_TRAIT : public KOVA_DENSE_TRAIT<int32_t> {
  public:
    KOVA_INT_TRAIT(std::string name, KOVA_TRAIT_OWNER owner, int32_t dflt)
        : KOVA_DENSE_TRAIT(std::move(name), owner, dflt) {}
};

class KOVA_STRING_TRAIT : public KOVA_TRAIT {
  public:
    KOVA_STRING_TRAIT(std::string name, KOVA_TRAIT_OWNER owner, std::string dflt)
        : KOVA_TRAIT(std::move(name), owner), m_default(std::move(dflt)) {}
    // The reference points at the stored string or at the shared default. It survives sets for
    // other owners, since unordered_map elements stay put on a rehash, but a later set for the
    // same owner changes the string it refers to.
    const std::string& get(uint32_t owner_id) const {
        auto it = m_values.find(owner_id);
        return it == m_values.end() ? m_default : it->second;
    }
    // Replaces any earlier value. A value equal to the default still takes an entry.
    void set(uint32_t owner_id, std::string v) { m_values[owner_id] = std::move(v); }
    const std::string& get_default() const { return m_default; }

  private:
    std::string m_default;
    std::unordered_map<uint32_t, std::string> m_values;
};

// Typed trait access shared by the four netlist object kinds.
template <KOVA_TRAIT_OWNER OWNER> class KOVA_TRAIT_OWNER_MIXIN {
  public:
    // Static, because a trait covers all owners of one kind in a database rather than a single
    // object. OWNER comes from the class the call is made through, so KOVA_MODULE and KOVA_PORT
    // use separate instantiations.
    static KOVA_STRING_TRAIT* find_string_trait(const KOVA_DB* db, const std::string& name);
    static KOVA_INT_TRAIT* find_int_trait(const KOVA_DB* db, const std::string& name);
    static KOVA_BOOL_TRAIT* find_bool_trait(const KOVA_DB* db, const std::string& name);
    // Needs a writable database, where the plain lookups above accept a const one.
    static KOVA_STRING_TRAIT* find_or_create_string_trait(KOVA_DB* db, const std::string& name,
                                                          const std::string& dflt,
                                                          const std::string& d1 = "",
                                                          const std::string& d2 = "",
                                                          const std::string& d3 = "");
    static KOVA_INT_TRAIT* find_or_create_int_trait(KOVA_DB* db, const std::string& name,
                                                    int32_t dflt, const std::string& d1 = "",
                                                    const std::string& d2 = "",
                                                    const std::string& d3 = "");
    static KOVA_BOOL_TRAIT* find_or_create_bool_trait(KOVA_DB* db, const std::string& name,
                                                      bool dflt, const std::string& d1 = "",
                                                      const std::string& d2 = "",
                                                      const std::string& d3 = "");
};
