// Traits: lookup and creation by name, values per owner and per owner kind, type clashes.
#include "kova_db/kova_db.h"
#include "kova_test_devices.h"

#include <gtest/gtest.h>

namespace {

using kova_test::expect_failure;
using kova_test::NestedDevice;

using Traits = NestedDevice;

TEST_F(Traits, FoundByNameOrCreatedOnce) {
    finish();
    // Looking a trait up never creates it, so the name is still free for the next line.
    EXPECT_EQ(KOVA_MODULE::find_int_trait(db, "WIDTH"), nullptr);
    KOVA_INT_TRAIT* width = KOVA_MODULE::find_or_create_int_trait(db, "WIDTH", 7, "the width");
    ASSERT_NE(width, nullptr);
    // The trait exists by now, so the same pointer comes back and the default 99 is dropped. That
    // is why block0 reads 7 further down.
    EXPECT_EQ(KOVA_MODULE::find_or_create_int_trait(db, "WIDTH", 99), width);
    EXPECT_EQ(KOVA_MODULE::find_int_trait(db, "WIDTH"), width);
    EXPECT_EQ(width->get_description(0), "the width");
    EXPECT_EQ(width->get_name(), "WIDTH");

    // Values per owner; the default elsewhere (the first creation's default holds).
    mod(n.block)->set_value(width, 3);
    EXPECT_EQ(mod(n.block)->get_value(width), 3);
    // Values stay with the one module they were set on. They don't pass to equivalent modules in
    // the way wire type attachments do.
    EXPECT_EQ(mod(n.block0)->get_value(width), 7);
    EXPECT_EQ(mod(n.leaf)->get_value(width), 7);

    KOVA_STRING_TRAIT* tag = KOVA_MODULE::find_or_create_string_trait(db, "TAG", "none");
    KOVA_BOOL_TRAIT* flag = KOVA_MODULE::find_or_create_bool_trait(db, "FLAG", true);
    mod(n.sub)->set_value(tag, "s");
    // The stored false differs from the default true, so the store has to tell a value that was
    // set from one that wasn't.
    mod(n.sub)->set_value(flag, false);
    EXPECT_EQ(mod(n.sub)->get_value(tag), "s");
    EXPECT_EQ(mod(n.plain)->get_value(tag), "none");
    EXPECT_FALSE(mod(n.sub)->get_value(flag));
    EXPECT_TRUE(mod(n.plain)->get_value(flag));
    // Typed lookup: a name of another type is not found.
    EXPECT_EQ(KOVA_MODULE::find_string_trait(db, "WIDTH"), nullptr);
    EXPECT_EQ(KOVA_MODULE::find_bool_trait(db, "TAG"), nullptr);

    // No trait: the value-initialised default, on every owner kind.
    EXPECT_EQ(mod(n.block)->get_value(static_cast<KOVA_INT_TRAIT*>(nullptr)), 0);
    EXPECT_EQ(mod(n.block)->get_value(static_cast<KOVA_STRING_TRAIT*>(nullptr)), "");
    EXPECT_FALSE(mod(n.block)->get_value(static_cast<KOVA_BOOL_TRAIT*>(nullptr)));
    EXPECT_EQ(inst(n.s)->get_value(KOVA_INSTANCE::find_int_trait(db, "ZOFFSET")), 0);
    EXPECT_EQ(mod(n.block)->get_port_by_index(0)->get_value(
                  KOVA_PORT::find_string_trait(db, "ELEMENT_TYPE")),
              "");
    EXPECT_EQ(inst(n.s)->get_inst_port_by_index(0)->get_value(
                  KOVA_INST_PORT::find_string_trait(db, "ELEMENT_TYPE")),
              "");
}

TEST_F(Traits, OwnerKindsAreKeptApart) {
    // The same name is used on a port, an inst port and a module, with different text each time,
    // so a mixed-up lookup would show in the value read back.
    n.b.set_int(n.s, "ZOFFSET", 2);
    n.b.set_string(n.b.port_of(n.block, 1), "ELEMENT_TYPE", "BLOCK_OUT");
    n.b.set_string(n.s, 0, "ELEMENT_TYPE", "SUB_A");
    n.b.set_string(n.sub, "ELEMENT_TYPE", "SUB");
    finish();
    KOVA_STRING_TRAIT* m_et = KOVA_MODULE::find_string_trait(db, "ELEMENT_TYPE");
    KOVA_STRING_TRAIT* p_et = KOVA_PORT::find_string_trait(db, "ELEMENT_TYPE");
    KOVA_STRING_TRAIT* ip_et = KOVA_INST_PORT::find_string_trait(db, "ELEMENT_TYPE");
    ASSERT_TRUE(m_et && p_et && ip_et);
    EXPECT_NE(m_et, p_et);
    EXPECT_NE(p_et, ip_et);
    // No instance was given this name. The trait on the inst port of an instance doesn't count as
    // one of the instance itself.
    EXPECT_EQ(KOVA_INSTANCE::find_string_trait(db, "ELEMENT_TYPE"), nullptr);
    EXPECT_EQ(KOVA_MODULE::find_int_trait(db, "ZOFFSET"), nullptr);
    KOVA_INT_TRAIT* zoff = KOVA_INSTANCE::find_int_trait(db, "ZOFFSET");
    ASSERT_NE(zoff, nullptr);

    // Ids of different kinds overlap (instance 0, port 0, ...): values must not leak.
    EXPECT_EQ(mod(n.sub)->get_value(m_et), "SUB");
    EXPECT_EQ(mod(n.block)->get_port_by_index(1)->get_value(p_et), "BLOCK_OUT");
    EXPECT_EQ(inst(n.s)->get_inst_port_by_index(0)->get_value(ip_et), "SUB_A");
    EXPECT_EQ(inst(n.s)->get_value(zoff), 2);
    EXPECT_EQ(inst(n.pl)->get_value(zoff), 0);
    // Going through all ids catches a value that leaks to an owner with the same number in another
    // kind. Each sweep leaves out only the owner that was set, and the rest must read the empty
    // default.
    for (uint32_t id = 0; id < db->get_num_modules(); ++id) {
        if (id != n.sub.id) {
            EXPECT_EQ(db->get_module(id)->get_value(m_et), "") << id;
        }
    }
    for (uint32_t id = 0; id < db->get_num_ports(); ++id) {
        if (id != n.b.port_of(n.block, 1).id) {
            EXPECT_EQ(db->get_port(id)->get_value(p_et), "") << id;
        }
    }
    for (uint32_t id = 0; id < db->get_num_inst_ports(); ++id) {
        if (db->get_inst_port(id) != inst(n.s)->get_inst_port_by_index(0)) {
            EXPECT_EQ(db->get_inst_port(id)->get_value(ip_et), "") << id;
        }
    }

    // Writing an inst-port value through the library.
    inst(n.pl)->get_inst_port_by_index(0)->set_value(ip_et, "PLAIN_A");
    EXPECT_EQ(inst(n.pl)->get_inst_port_by_index(0)->get_value(ip_et), "PLAIN_A");
    EXPECT_EQ(inst(n.s)->get_inst_port_by_index(0)->get_value(ip_et), "SUB_A");

    // A trait of one owner kind used on another is a broken invariant.
    auto f = expect_failure([&] { (void)inst(n.s)->get_value(m_et); });
    EXPECT_NE(f.condition.find("get_owner_kind"), std::string::npos) << f.condition;
}

TEST_F(Traits, CreatingANameThatExistsWithAnotherTypeAnswersNull) {
    finish();
    KOVA_INT_TRAIT* width = KOVA_MODULE::find_or_create_int_trait(db, "WIDTH", 1);
    // 5 differs from the default 1, so the last read of width proves that the stored value
    // survived and is not just the default again.
    mod(n.block)->set_value(width, 5);
    // A type clash gives null even though a default was supplied. A caller that goes on with it
    // would read value-initialised defaults without any failure, so the result needs a check.
    EXPECT_EQ(KOVA_MODULE::find_or_create_string_trait(db, "WIDTH", "x"), nullptr);
    EXPECT_EQ(KOVA_MODULE::find_or_create_bool_trait(db, "WIDTH", true), nullptr);
    // Nothing was replaced or added.
    EXPECT_EQ(KOVA_MODULE::find_int_trait(db, "WIDTH"), width);
    EXPECT_EQ(KOVA_MODULE::find_string_trait(db, "WIDTH"), nullptr);
    EXPECT_EQ(mod(n.block)->get_value(width), 5);
    // Another owner kind may use the name with any type.
    EXPECT_NE(KOVA_INSTANCE::find_or_create_string_trait(db, "WIDTH", ""), nullptr);
}

} // namespace
