// The home, profile-choice and selection page bindings and the data-page
// dispatcher on the fake browser with the real pages.
#include "app/html/tests/BindingsFixture.h"

#include <algorithm>

namespace {

// Fixture for the home page and the profile-choice pages. Each test sets the request or
// configuration held by BindingsFixture and then renders a real page with Show.
class HomeAndProfilePages : public BindingsFixture { };

// These are the ten new-request block ids on the home page. The first test checks the visibility
// of every one of them, so a block added to the page goes unchecked unless it is also listed here.
const std::vector<std::wstring> kNewBlocks = {L"QES_B", L"SES_B", L"SC_B",        L"QC_B",        L"QD_B",
                                              L"QMC_B", L"QS-PE-CZSK_B", L"SSL_B", L"QU_EID_CZ_B", L"S_EID_B"};

// The visibility of each home-page block comes from the comma-separated m_certTypes list. Each
// case gives the whole expected outcome, and a failure message carries the type list.
TEST_F(HomeAndProfilePages, HomePageShowsTheEnabledTypes)
{
    // The field shown lists the blocks of kNewBlocks expected visible, in any order. The field
    // renewShown is only looked at when renewalBlock is true.
    struct Case {
        const wchar_t* certTypes;
        std::vector<std::wstring> shown;  // of the new-request blocks
        bool allNewHidden;                // ULVENT_B
        std::vector<std::wstring> renewShown;
        bool renewalBlock;
    };
    // For example, "SC,RSC" leaves SC_B as the only visible new block. It keeps RENEW_B with RSC_B
    // shown, and it logs no SetFullWidth call.
    const Case cases[] = {
        {L"SC,RSC", {L"SC_B"}, false, {L"RSC_B"}, true},
        // The built-in list.
        {L"SC,SS,QC,QS,QD,SSL,QES,SES", {L"QES_B", L"SES_B", L"SC_B", L"QC_B", L"QD_B", L"SSL_B"}, false, {}, false},
        // Nothing catalogued: the whole block goes, the single ones stay.
        {L"XX,YY", kNewBlocks, true, {}, false},
        // The pair block stays for either pair type.
        {L"SD,RQD", {L"QD_B"}, false, {L"RQD_B"}, true},
    };
    // Every case reuses one fixture and only changes m_certTypes. Each Show must therefore set
    // every block afresh rather than inherit the previous case's state.
    for (const Case& c : cases) {
        Config().m_certTypes = c.certTypes;
        Show(L"home.htm");
        for (const auto& block : kNewBlocks) {
            // Membership in the case's list gives the expected visibility, so the order of shown
            // does not matter.
            const bool shown = std::count(c.shown.begin(), c.shown.end(), block) != 0;
            // The wide id is narrowed character by character only for the failure message, which
            // is enough for these ASCII ids.
            EXPECT_EQ(Hidden(block), !shown) << c.certTypes << " " << std::string(block.begin(), block.end());
        }
        EXPECT_EQ(Hidden(L"ULVENT_B"), c.allNewHidden) << c.certTypes;
        EXPECT_EQ(Hidden(L"RENEW_B"), !c.renewalBlock) << c.certTypes;
        // The cases alternate between expecting zero calls and exactly one call. So the call log
        // must start empty with each Show; a log that kept growing would fail the third case with
        // 2.
        EXPECT_EQ(CallsOf(L"SetFullWidth").size(), c.renewalBlock ? 0u : 1u) << c.certTypes;
        // The three renewal sub-blocks are only asserted when RENEW_B is shown.
        if (c.renewalBlock)
            for (const wchar_t* block : {L"RSC_B", L"RSQ_B", L"RQD_B"}) {
                const bool shown = std::count(c.renewShown.begin(), c.renewShown.end(), block) != 0;
                EXPECT_EQ(Hidden(block), !shown) << c.certTypes;
            }
    }
}

// Under the default configuration, the Czech notes and the stored-request link R_B are shown.
// After the Slovak distribution and a reqfile parameter are set, the SK note shows instead and R_B
// is hidden.
TEST_F(HomeAndProfilePages, HomePageNotesAndStoredRequestLink)
{
    Show(L"home.htm");
    EXPECT_FALSE(Hidden(L"QC_NOTE_B_CZ"));
    EXPECT_TRUE(Hidden(L"QC_NOTE_B_SK"));
    EXPECT_TRUE(Hidden(L"SC_SSL_NOTE_B_SK"));
    EXPECT_FALSE(Hidden(L"R_B"));
    Config().m_distribution = L"slovak";
    Config().SetParam(L"reqfile", L"/tmp/x.req");
    Show(L"home.htm");
    EXPECT_TRUE(Hidden(L"QC_NOTE_B_CZ"));
    EXPECT_TRUE(Hidden(L"SC_SSL_NOTE_B_CZ"));
    EXPECT_FALSE(Hidden(L"QC_NOTE_B_SK"));
    EXPECT_TRUE(Hidden(L"R_B"));
}

TEST_F(HomeAndProfilePages, CommercialIdentityProfilePage)
{
    // Flags 0x12 leave SC3 as the only visible option and check it. CARD1 is checked and both
    // CARD0 controls are disabled.
    request.SetRequestType(0x12, 1);
    request.m_expert = 1;
    Show(L"selprofilsc.htm");
    for (const wchar_t* id : {L"SC0_B", L"SC1_B", L"SC2_B", L"FOS2_B"})
        EXPECT_TRUE(Hidden(id)) << id;
    EXPECT_FALSE(Hidden(L"SC3_B"));
    EXPECT_EQ(Checked(L"SC3"), 1);
    EXPECT_EQ(Checked(L"CARD1"), 1);
    EXPECT_TRUE(Disabled(L"CARD0"));
    EXPECT_TRUE(Disabled(L"CARD0T"));
    EXPECT_EQ(Checked(L"ODB0"), 1);  // whatever m_expert holds
    EXPECT_TRUE(Disabled(L"ODB1T"));
    // The page's own handler runs before each radio is checked.
    EXPECT_EQ(CallsOf(L"MyOnClick"), (std::vector<std::wstring>{L"SC3", L"FOS1"}));
    // Filling changed nothing of the frame's request.
    EXPECT_EQ(request.m_expert, 1);
}

TEST_F(HomeAndProfilePages, CommercialProfilePageOptions)
{
    struct Case {
        std::uint32_t flags;
        int profile;
        const wchar_t* param;  // hide_ss_pem value, or null
        const wchar_t* radio;
        const wchar_t* profileRadio;
        bool sc1Hidden;
    };
    // With flags 0x6, hide_ss_pem "1" hides SC1_B while "2" leaves it shown. The last case shows
    // an unallowed profile 99 ending on FOS1, not FOS99.
    const Case cases[] = {
        {0x2, 3, nullptr, L"SC0", L"FOS3", false},
        {0x6, 1, L"1", L"SC1", L"FOS1", true},
        {0x6, 1, L"2", L"SC1", L"FOS1", false},
        {0x2002, 11, nullptr, L"SC2", L"FOS11", false},
        // A profile the type does not allow falls back to 1.
        {0x2, 99, nullptr, L"SC0", L"FOS1", false},
    };
    for (const Case& c : cases) {
        // Both the configuration and the request are reset, so a hide_ss_pem value or a profile
        // from an earlier case cannot leak into the next one.
        DeleteConfiguration();
        if (c.param)
            Config().SetParam(L"hide_ss_pem", c.param);
        request.Reset();
        request.SetRequestType(c.flags, 1);
        request.m_profile = c.profile;
        Show(L"selprofilsc.htm");
        // std::hex prints the flags in failure messages the same way the cases spell them.
        EXPECT_EQ(Checked(c.radio), 1) << std::hex << c.flags;
        EXPECT_EQ(Checked(c.profileRadio), 1) << std::hex << c.flags;
        // SC1_B is only asserted in cases that set the parameter.
        if (c.param) {
            EXPECT_EQ(Hidden(L"SC1_B"), c.sc1Hidden) << c.param;
        }
        EXPECT_TRUE(Hidden(L"SC3_B"));
        EXPECT_TRUE(Hidden(L"FOS2_B"));  // no zav
    }
}

// On the first Show the card and interface radios follow the request, and both blocks stay
// visible.
TEST_F(HomeAndProfilePages, CardAndInterfaceChoices)
{
    request.SetRequestType(0x1, 1);
    request.m_comfort = 1;
    request.m_card_is_default = 1;
    request.m_expert = 1;
    Show(L"selprofilqc.htm");
    EXPECT_EQ(Checked(L"CARD1"), 1);
    EXPECT_EQ(Checked(L"ODB1"), 1);
    EXPECT_FALSE(Hidden(L"CARD_B"));
    EXPECT_FALSE(Hidden(L"EXPERT_B"));

    // The request still has m_comfort and m_expert at 1. So the hidden CARD_B and EXPERT_B on this
    // second Show come from the configuration parameters, while CARD0 follows the cleared
    // m_card_is_default.
    Config().SetParam(L"comfort", L"1");
    Config().SetParam(L"expert", L"0");
    request.m_card_is_default = 0;
    Show(L"selprofilqc.htm");
    EXPECT_EQ(Checked(L"CARD0"), 1);
    EXPECT_TRUE(Hidden(L"CARD_B"));
    EXPECT_TRUE(Hidden(L"EXPERT_B"));
}

class SelectionPages : public BindingsFixture {
protected:
    SelectionPages()
    {
        // resize leaves entry 1 default-constructed with an empty subject, so the list must skip
        // it and still give index 2 to the third entry.
        renewCerts.resize(3);
        renewCerts[0].m_subject_dn = L"CN=Jan Nov\u00E1k";
        renewCerts[0].m_issuer = L"Jex CA";
        renewCerts[2].m_subject_dn = L"CN=Firma";
        renewCerts[2].m_issuer = L"Jex CA 2";
    }
};

TEST_F(SelectionPages, RenewalCertificateListAndChoice)
{
    request.m_flags = 0x10000001;
    // The preselection is by the certificate's index, not by its position in the list.
    request.m_renew_index = 2;
    Show(L"selcert_renew.htm");
    EXPECT_EQ(Doc().TextOf(L"RA_RENEW_TBLNM"), L"Selection of a qualified certificate");
    // Entries without a subject are skipped and keep their index.
    EXPECT_EQ(CallsOf(L"Add2CertList"),
              (std::vector<std::wstring>{L"CN=Jan Nov\u00E1k|Jex CA|0", L"CN=Firma|Jex CA 2|2"}));
    // The value is "2" although it is only the second option, because each option's value carries
    // the certificate index.
    EXPECT_EQ(Value(L"MYCERT_LIST"), L"2");
    // No preset certificate is given, so the text block RENEW_CERT_B stays hidden.
    EXPECT_TRUE(Hidden(L"RENEW_CERT_B"));

    // Leaving the page by a link reads into a copy: nothing survives.
    SetValue(L"MYCERT_LIST", L"0");
    SetValue(L"RA_REVOKE_PASSWD", L"secret1");
    Show(L"home.htm");
    // Leaving by Show discards the edits: the index stays 2 and the password stays empty.
    EXPECT_EQ(request.m_renew_index, 2);
    EXPECT_EQ(request.m_revoke_passwd, L"");

    // A handler's read stores the choice.
    Show(L"selcert_renew.htm");
    SetValue(L"MYCERT_LIST", L"0");
    SetValue(L"RA_REVOKE_PASSWD", L"secret1");
    THtmlExt::SetChecked(&Doc(), L"ODB1", 1);
    // An explicit SynchronizeHtmlData into the frame's own request stores the list choice as index
    // 0, the password, and the ODB1 radio as m_expert 1.
    View().SynchronizeHtmlData(false, &request);
    EXPECT_EQ(request.m_renew_index, 0);
    EXPECT_EQ(request.m_revoke_passwd, L"secret1");
    EXPECT_EQ(request.m_expert, 1);
}

TEST_F(SelectionPages, RenewalTitlesAndPresetCertificateShownAsText)
{
    const std::pair<std::uint32_t, const wchar_t*> titles[] = {{0x10000081, L"Selection of product QUOREL"},
                                                                {0x10000002, L"Selection of a commercial certificate"}};
    for (const auto& [flags, title] : titles) {
        // The page title follows m_flags alone. The same page name gives three different headings
        // across this test and the previous one.
        request.m_flags = flags;
        Show(L"selcert_renew.htm");
        EXPECT_EQ(Doc().TextOf(L"RA_RENEW_TBLNM"), title);
    }
    request.m_renew_preset = 1;
    // In the PEM written into innerHTML, the newline becomes <br>, the characters <, > and & are
    // escaped, and the whole text is wrapped in pre. The script tag therefore shows as text.
    request.m_renew_cert_pem = L"-----BEGIN CERTIFICATE-----\n<script>x()</script>&\n";
    Show(L"selcert_renew.htm");
    EXPECT_FALSE(Hidden(L"RENEW_CERT_B"));
    std::wstring html;
    Doc().GetProp(L"RA_RENEW_CERT", "innerHTML", html);
    EXPECT_EQ(html, L"<pre>-----BEGIN CERTIFICATE-----<br>&lt;script&gt;x()&lt;/script&gt;&amp;<br></pre>");
}

TEST_F(SelectionPages, RenewalProfileChoice)
{
    request.m_renew_person = 1;
    Show(L"selprofilsc_renew.htm");
    EXPECT_EQ(Checked(L"FO"), 1);
    // With both FO and NO cleared, the read stores person 0 and corporate 1. Checking FO again
    // flips them, and the two flags come back opposite in both reads.
    THtmlExt::SetChecked(&Doc(), L"FO", 0);
    THtmlExt::SetChecked(&Doc(), L"NO", 0);
    View().SynchronizeHtmlData(false, &request);
    EXPECT_EQ(request.m_renew_person, 0);
    EXPECT_EQ(request.m_renew_corporate, 1);
    THtmlExt::SetChecked(&Doc(), L"FO", 1);
    View().SynchronizeHtmlData(false, &request);
    EXPECT_EQ(request.m_renew_person, 1);
    EXPECT_EQ(request.m_renew_corporate, 0);
}

TEST_F(SelectionPages, ReviewPageShowsTheLoadedRenewalAsText)
{
    // The fixture hands this text to the page. Both CRLF and LF turn into <br>, and the tag is
    // escaped. The kind text is shown unchanged in RA_REQUEST_TYPE.
    loadedText = L"MIIB\nq<img src=x onerror=alert(1)>\r\nend";
    loadedKind = L"Renewal of a qualified certificate";
    Show(L"sendcert_review.htm");
    std::wstring html;
    Doc().GetProp(L"RA_REQUEST", "innerHTML", html);
    EXPECT_EQ(html, L"MIIB<br>q&lt;img src=x onerror=alert(1)&gt;<br>end");
    EXPECT_EQ(Doc().TextOf(L"RA_REQUEST_TYPE"), loadedKind);

    loadedText = L"one line";
    Show(L"sendcert_review.htm");
    // A single-line text has no break to convert and reads back unchanged.
    EXPECT_EQ(Doc().TextOf(L"RA_REQUEST"), L"one line");
}

// Data pages are shown by name, and what they hold and what a read writes back depends on the
// request's flags.
class DataPageDispatch : public BindingsFixture { };

TEST_F(DataPageDispatch, ServerTypeTakesTheServerProfileAndCommentsFollowTheRequest)
{
    request.m_flags = 0x2002;
    request.m_profile = 1;
    request.m_comments = 0;
    Show(L"data_ss.htm");
    EXPECT_TRUE(Hidden(L"COMMENTS_B"));
    EXPECT_EQ(request.m_profile, 1);  // filled from a copy
    // Only this read writes back into request, changing m_profile from 1 to the page's 11 for
    // these flags.
    View().SynchronizeHtmlData(false, &request);
    EXPECT_EQ(request.m_profile, 11);
}

TEST_F(DataPageDispatch, ShortKeyWithdrawnWhereSha2IsRequired)
{
    request.m_flags = 0x1;  // qualified: SHA-2 required by the built-in settings
    ASSERT_TRUE(request.IsSha2Required());
    Show(L"data_qc.htm");
    // The call is logged as the select id followed by the option value. Only the 1024 option goes,
    // leaving "2048|12" as the single choice.
    EXPECT_EQ(CallsOf(L"RemoveSelectOption"), std::vector<std::wstring>{L"RA_KEY_VALIDITY|1024|12"});
    const auto options = Doc().SelectOptions(L"RA_KEY_VALIDITY");
    ASSERT_EQ(options.size(), 1u);
    EXPECT_EQ(options[0].first, L"2048|12");
}

TEST_F(DataPageDispatch, PastedRequestPage)
{
    struct Case {
        std::uint32_t flags;
        const wchar_t* policy;
        const wchar_t* sample;
    };
    const Case cases[] = {{0x41, L"CERTIFICATION POLICY for issuing system certificates", L"SAMPLE_QC_B"},
                          {0x6, L"CERTIFICATION POLICY for issuing commercial certificates", L"SAMPLE_SC_B"},
                          {0x1, L"CERTIFICATION POLICY", L"SAMPLE_QC_B"}};
    for (const Case& c : cases) {
        // Reset clears the previous case's flags and fields before the next case sets them.
        request.Reset();
        request.m_flags = c.flags;
        request.m_pem_req = L"-----BEGIN NEW CERTIFICATE REQUEST-----";
        request.m_ans_email = L"a@b.cz";
        request.m_revoke_passwd = L"heslo123";
        request.m_zip = 1;
        Show(L"data_ss.htm");
        EXPECT_EQ(Doc().TextOf(L"RA_POLICY_TYPE"), c.policy);
        EXPECT_FALSE(Hidden(c.sample));
        TCertRequest read;
        // The read target gets the same flags so the page is read for the same type. Starting
        // m_zip at 0 makes the expected 1 prove that the value came from the page.
        read.m_flags = c.flags;
        read.m_zip = 0;
        View().SynchronizeHtmlData(false, &read);
        EXPECT_EQ(read.m_pem_req, request.m_pem_req);
        EXPECT_EQ(read.m_ans_email, L"a@b.cz");
        EXPECT_EQ(read.m_revoke_passwd, L"heslo123");
        EXPECT_EQ(read.m_zip, 1u);
    }
}

}  // namespace
