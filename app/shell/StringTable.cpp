// The string table stands in for the executable's string resources: one
// sorted list, looked up by number. Messages are entered under their message
// number; their string number is that number + kMessageStringOffset.
//
// Ids the program uses without a text (they load as empty): 33032, 33033,
// 33182-33184, 33228-33230, 33249.
#include "app/shell/StringTable.h"

#include <algorithm>
#include <iterator>

namespace {

// One row of the table: a string number and the text it loads as.
struct StringEntry {
    unsigned id;
    // The texts are string literals, so the pointers stay valid for the whole run.
    const wchar_t* text;
};

// Turns a message number into its string number. Because the table must stay sorted, Msg of the
// highest message must stay below the first id of the next section (33000).
constexpr unsigned Msg(int number)
{
    return static_cast<unsigned>(number + kMessageStringOffset);
}

// Kept sorted by id (checked once at first use).
constexpr StringEntry kStrings[] = {
    {100, L"OLE initialization failed.  Make sure that the OLE libraries are the correct version."},

    // Messages 4001-4099 (strings 32801-32899).
    {Msg(4001), L"Outdated version of Internet Explorer.\nYou have version %s, but Jex Ulvent needs IE 5.5 or higher."},
    {Msg(4003), L"Error in saving the application generated in a file"},
    {Msg(4010), L"Error in the library Duzera2.\n%s"},
    {Msg(4014), L"Error in generating your private key.\n\nPlease check your reader, chip card and PIN."},
    {Msg(4015),
     L"Error in signing your certificate renewal application.\n\n1.Please check your reader, chip card and PIN.\n2.The "
     L"key required to sign your application has not been found in your computer or on your card."},
    {Msg(4016), L"Error in generating your certificate request."},
    {Msg(4017), L"Error in working with Duzera.dll.\nYour installation of the application appears to be defective."},
    {Msg(4018), L"Error in working with Duzera.dll.\nYour installation of the application appears to be defective."},
    {Msg(4019), L"The name of the selected key container already exists."},
    {Msg(4020), L"Chip card not found."},
    {Msg(4021),
     L"There is no room on the card for another key,\nchange the card or free some space on the present card."},
    {Msg(4022), L"Error in working with the chip card."},
    {Msg(4023), L"Key generation has been halted."},
    {Msg(4024), L"Unknown JexEnroll function. Please install the new version."},
    {Msg(4026), L"Error in working with CSP."},
    {Msg(4027), L"The selected cryptographic service provider CSP)%s has not been found. It appears the CSP has not "
                L"been installed."},
    {Msg(4028),
     L"The selected cryptographic service provider (CSP) %s is not permitted for the selected type of request."},
    {Msg(4029), L"The selected cryptographic service provider (CSP) %s is not permitted for the generation of a "
                L"request for an operator certificate"},
    {Msg(4030),
     L"The selected cryptographic service provider (CSP) %s is not permitted for the generation of a request."},
    {Msg(4031), L"No permitted cryptographic service provider (CSP) has been found for the selected type of request."},
    {Msg(4032), L"The selected type of certificate request %s is not permitted."},
    {Msg(4034),
     L"The certificate cannot be displayed, probably because the library cryptui.dll has not been installed."},
    {Msg(4035), L"No certificate selected for renewal."},
    {Msg(4037), L"The certificate cannot be displayed."},
    {Msg(4040), L"Error in selecting the key container chosen."},
    {Msg(4041), L"The type of certificate request is not supported."},
    {Msg(4042), L"The file with the certificate %s for renewal has not been found."},
    {Msg(4043), L"Error in reading the file with the certificate for renewal.\n%s"},
    {Msg(4044), L"The renewed certificate has not been found.\nIt appears the certificate has not been registered in "
                L"the personal certificates."},
    {Msg(4045), L"Error in working with the chip card.\n\n1. Please check if the reader is connected.\n2. Please check "
                L"if there is space on the card for a new key."},
    {Msg(4046), L"The certificate selected cannot be used to sign the certificate request."},
    {Msg(4047), L"Error in decoding the certificate."},
    {Msg(4048), L"Unsupported file format.\n%s"},
    {Msg(4049), L"Error in accessing the certificate storage."},
    {Msg(4050), L"Error in working with Duzera.dll.\nYour installation of the application appears to be damaged."},
    {Msg(4051), L"Algorithm %s is not supported by %s."},
    {Msg(4052), L"Key length %d is not supported by %s."},
    {Msg(4054), L"Error while importing: cannot set properties of Duzera."},
    {Msg(4055), L"Error while importing the certificate request.\n%s"},
    {Msg(4057), L"Unsupported profile."},
    {Msg(4060), L"Nepodporovaný typ dokladu mandatára (%s). Typ dokladu musí být PNO."},
    {Msg(4061), L"Nepodporovaný typ dokladu mandatára (%s). Typ dokladu musí být PAS nebo IDC"},
    {Msg(4062), L"Nepodporovaný typ primárního dokladu mandanta (%s)."},
    {Msg(4063), L"Nejsou definovány žádné mandáty."},
    {Msg(4064), L"Nepodporovaný typ mandátu '%s'."},
    {Msg(4065), L"Nepodporovaný typ identifikace organizace mandatára '%s'."},
    {Msg(4070), L"Primary identifier '%s' is not allowed."},
    {Msg(4071), L"Secondary identifier '%s' is not allowed."},
    {Msg(4075), L"Unsupported smart card is inserted for identity certificate %s."},
    // Left without a text by the original resources.
    {Msg(4080), L"The key's card did not provide the required attribute."},
    // The configuration's save_request asks for neither a file nor an import.
    {Msg(4081), L"Certificate request not stored: the setting save_request (%d) asks neither to save it to "
                L"a file nor to import it into the key's provider. Please check the configuration."},
    {Msg(4088), L"The stored renewal request %s cannot be read."},

    // Frame, status bar and toolbar.
    {33000, L"Request"},
    {33001, L"Go back\nBack"},
    {33002, L"Homepage\nHomepage"},
    {33003, L"Reload page\nReload"},
    {33004, L"Error code"},
    {33005, L"System error code"},

    // Request types and their titles.
    {33006, L"Qualified certificate"},
    {33007, L"Commercial certificate"},
    {33008, L"Commercial server certificate"},
    {33009, L"Commercial signing certificate for renewal"},
    {33010, L"Qualified signing certificate for renewal"},
    {33012, L"System certificate requiring a signing certificate"},
    {33013, L"Request for the renewal of a qualified certificate"},
    {33014, L"Request for the renewal of a qualified signing certificate for renewal"},
    {33016, L"Request for the renewal of a system certificate requiring a signing certificate"},
    {33017, L"Request for the renewal of a commercial certificate"},
    {33018, L"Request for the renewal of a commercial server certificate"},
    {33019, L"Request for the renewal of a commercial signing certificate for a server certificate"},
    {33020, L"Request for a qualified certificate"},
    {33021, L"Request for a qualified signing certificate for renewal"},
    {33023, L"Request for a system certificate requiring a signing certificate"},
    {33024, L"Request for a commercial certificate"},
    {33025, L"Request for a commercial server certificate"},
    {33026, L"Request for a commercial signing certificate for a server certificate"},
    {33027, L"Request type could not be determined"},
    {33030, L"Request in PEM format"},
    {33031, L"Certificate validity period"},
    {33034, L"Please wait..."},
    {33035, L"comfort"},
    {33036, L"standard"},

    // Profiles.
    {33037, L"for an individual"},
    {33038, L"for an employee"},
    {33039, L"for a corporation"},
    {33040, L"for a pseudonym"},
    {33041, L"for a VARNEK client"},
    {33042, L"for an RA operator"},
    {33043, L"for a server"},
    {33044, L"for an employee - project"},
    {33045, L"for a self-employed individual"},

    // Summary rows, subject labels and progress texts.
    {33049, L"months"},
    {33050, L"Yes"},
    {33051, L"No"},
    {33052, L"Permit the export of the private key"},
    {33053, L"Strong protection for the private key"},
    {33055, L"Password for invalidation"},
    {33056, L"Key storage type (CSP)"},
    {33057, L"Full name"},
    {33058, L"Surname"},
    {33059, L"Country"},
    {33060, L"Location"},
    {33061, L"District"},
    {33062, L"Company name"},
    {33063, L"Organisational unit"},
    {33064, L"Position in company"},
    {33065, L"Name"},
    {33066, L"First name"},
    {33067, L"Initials"},
    {33068, L"E-mail address"},
    {33069, L"Serial number"},
    {33070, L"Generation qualifier"},
    {33071, L"Pseudonym"},
    {33072, L"Creating certificate request..."},
    {33073, L"Preparing request generator..."},
    {33074, L"Generating new private key..."},
    {33075, L"Request in PKCS#10 PEM (*.req)|*.req|All files (*.*)|*.*||"},
    {33077, L"Key container name"},
    {33078, L"Company address [+] Expand"},
    {33082, L"Key for signing"},
    {33083, L"Key for encryption"},
    {33084, L"Job title"},
    {33085, L"Alternative name"},
    {33086, L"E-mail address (RFC822)"},
    {33087, L"DNS name"},
    {33090, L"NonRepudiation"},
    {33091, L"DigitalSignature"},
    {33092, L"KeyEncipherment"},
    {33093, L"DataEncipherment"},
    {33094, L"Street and number"},
    {33095, L"State or province name"},
    {33098, L"for VARNEK, TAMBRIX client"},
    {33099, L"electronic stamp (device)"},
    {33100, L"Character coding"},
    {33101, L"Certificate renewal request"},
    {33104, L"Signing certificate renewal request"},
    {33105, L"IK MLSA (MPSV)"},
    {33106, L"IDS MLSA (MPSV)"},
    {33108, L"Quorel"},
    {33111, L"Request for QUOREL (qualified and commercial certificate)"},
    {33112, L"QUOREL renewal request"},
    {33113, L"Unnamed"},
    {33114, L"Select certificate"},
    {33116, L"Select certificate for signing the request for the issue of a certificate"},
    {33117, L"KeyAgreement"},
    {33118, L"Extended key usage"},
    {33119, L"ClientAuthentication"},
    {33120, L"msSmartCardLogon"},
    {33121, L"Quorel"},
    {33122, L"Objekt"},

    // Field validation.
    {33123, L"Item '%s' is not fulfilled."},
    {33124, L"Erroneously entered item '%s' - birth registration number or the date of birth is expected."},
    {33125, L"'%s' item entered erroneously."},
    {33126, L"Item '%s' must be the figure."},
    {33127, L"'%s' item entered erroneously - erroneously formatted number."},
    {33128, L"Erroneously entered item '%s' - bad format of the number or it is outside the permitted scope."},
    {33129, L"'%s' item entered erroneously - it was not possible to find the file."},
    {33130, L"Nevertheless, do you wish to continue?"},
    {33131, L"Erroneously entered item '%s' - the state abbreviation (2 signs) is expected."},
    {33132, L"'%s' item entered erroneously - 13 figures, at least, is expected."},
    {33133, L"'%s' item entered erroneously - 2 signs +  8 figures are expected."},
    {33134, L"Erroneously entered item '%s' - the date is expected in the format dd.mm.yyyy."},
    {33135, L"'%s' item entered erroneously - the maximum number of characters is: %d."},
    {33136, L"Birth registration number"},
    {33137, L"Erroneously entered item '%s' - the date is expected in the format DD.MM.YYYY hh:mm:ss."},
    {33138, L"Specification"},
    {33139, L"Erroneously entered item '%s' - invalid character used"},
    {33140, L"Erroneously entered item '%s' - the maximum number of characters is: %d\n\n%s"},
    {33141, L"Hash algorithm"},
    {33142, L"for an individual, title"},
    {33143, L"A couple of certificates"},
    {33144, L"Request for a couple of certificates (qualified and commercial)"},
    {33145, L"Renewal request"},
    {33146, L"Error in generating your certificate request. Do you wish to delete generated keys?\nProvider %s\nKey "
            L"container %s"},
    {33147, L"Certificate request import in progress ..."},
    {33148, L"Key length"},
    {33149, L"KEYEXCHANGE"},
    {33150, L"SIGNATURE"},
    {33151, L"Reader name"},
    {33152, L"ServerAuthentication"},
    {33153, L"CodeSigning"},
    {33154, L"EmailProtection"},
    {33155, L"KeyUsage is not set.\nDo you want to continue creating your request?"},
    {33158, L"Your request has been accepted under the number:"},
    {33159, L"Your request could not be accepted due to the following error:"},
    {33161, L"CERTIFICATION POLICY for issuing qualified certificates"},
    {33162, L"CERTIFICATION POLICY for issuing system certificates"},
    {33163, L"CERTIFICATION POLICY for issuing commercial certificates"},
    {33164, L"CERTIFICATION POLICY for issuing commercial and qualified certificates"},
    {33165, L"CERTIFICATION POLICY"},
    // The download page of the other renewal application; the address is ours to choose.
    {33166, L"https://www.jex.example/download/jexpalvik"},
    {33167, L"Send in ZIP file"},
    {33169, L"The specified title before the name was not recognized."},
    {33170, L"The specified title after the name was not recognized."},
    {33171, L"The certificate is designed for communication with public authorities of the SR"},
    {33172, L"was created."},
    {33173, L"Insert IK MPSV"},
    {33174, L"Selection of a qualified certificate"},
    {33175, L"Selection of a commercial certificate"},
    {33177, L"Selection of product QUOREL"},
    {33178, L"Recapitulation of items of the request to obtain a qualified certificate"},
    {33179, L"Recapitulation of items of the request to obtain a commercial certificate"},
    {33180, L"Recapitulation of items of the request to obtain a Quorel certificates"},
    {33181, L"Other settings [+] Expand"},
    {33185, L"A text string must begins by:\n"},
    {33186, L"A text string must ends by:\n"},
    {33187, L"Text must contain:\n"},
    {33189, L"Text should begins with:\n"},
    {33190, L"Text should ends with:\n"},
    {33191, L"Text should contain:\n"},
    {33192, L"Universal principal name"},
    // Left without a text by the original resources; ours states the range.
    {33193, L"Erroneously entered item '%s' - the number of characters must be from %d to %d."},

    // Mandated certificates.
    {33194, L"Qualified mandated certificate"},
    {33195, L"Request for a qualified mandated certificate"},
    {33196, L"Request for the renewal of a qualified mandated certificate"},
    {33197, L"CERTIFICATION POLICY for issuing qualified mandated certificates"},
    {33198, L"Rodné číslo mandatára"},
    {33199, L"Číslo pasu mandatára"},
    {33200, L"Hodnota identifikačního dokladu mandatára"},
    {33201, L"Hodnota NTR mandanta"},
    {33202, L"Organizace mandanta"},
    {33203, L"Stát mandatára"},
    {33205, L"Obecné jméno mandatára"},
    {33206, L"Obecné jméno je příliš dlouhé a proto bylo upraveno.\n\nZadaná hodnota je:\n%s\n\nUpravená hodnota "
            L"je:\n%s\n\nPřejete si pokračovat?"},
    {33207, L"Rekapitulácia položiek žiadosti o získanie kvalifikovaného mandátneho certifikátu"},
    {33208, L"Mandatár"},
    {33209, L"Mandant"},
    {33210, L"Name"},
    {33211, L"Surname"},
    {33212, L"Organizace mandatára"},
    {33213, L"Identifikačné číslo organizácie mandatára"},
    {33214, L"Daňové identifikačné číslo mandatára"},
    {33216, L"Meno mandatára"},
    {33217, L"Priezvisko mandatára"},
    {33222, L"Identifikace na základě osobního čísla (RČ)"},
    {33223, L"Identifikace na základě čísla pasu"},
    {33224, L"Identifikace na základě čísla identifikační karty"},
    {33225, L"Identifikace na základě souboru znaků (SZ:)"},
    {33226, L"Identifikace na základě daňového identifikačního čísla"},
    {33227, L"Identifikace na základě identifikačního čísla organizácie"},
    {33231, L"Organization name"},
    {33232, L"Organization unit name"},
    {33233, L"Národní identifikační číslo (IČ)"},
    {33234, L"Identifikátor statistického úřadu"},
    {33235, L"Národní identifikační číslo pro DPH - optional"},
    {33237, L"Recapitulation of items of the request to obtain a qualified system SK certificate"},
    {33238, L"Required Legal Entity Identifier"},
    {33239, L"Optional Legal Entity Identifier"},
    {33240, L"System/device name"},

    // SSL, seal, identity and Quorel-eID types.
    {33241, L"Commercial SSL certificate - Verification of Company"},
    {33242, L"Žádost o Commercial SSL certificate - Verification of Company"},
    {33243, L"Request for issuance of commercial SSL certificate - Verification of Company"},
    {33244, L"Commercial SSL Certificate - Domain Validation"},
    {33245, L"Žádost o Commercial SSL Certificate - Domain Validation"},
    {33246, L"Request for issuance of commercial SSL certificate - Domain Validation"},
    {33247, L"Commercial SSL certificate"},
    {33248, L"Request for a commercial SSL certificate"},
    {33250, L"ZIP Code"},
    {33251, L"CERTIFICATION POLICY for issuing commercial SSL certificates"},
    {33252, L"Organization identifier"},
    {33253, L"Qualified certificate for electronic seal"},
    {33254, L"Requests for a qualified certificate for electronic seal"},
    {33255, L"Commercial Certificate for electronic seals"},
    {33256, L"Request for commercial certificate for electronic seal"},
    {33257, L"Address (Street and number, city, postal code) must be filled out completely or not be filled."},
    {33258, L"Recapitulation of items of the request to obtain a qualified certificate for electronic seal"},
    {33259, L"Recapitulation of items of the request to obtain a commercial certificate for electronic seal"},
    {33260, L"Number of IDC/pass"},
    {33261, L"City"},
    {33262, L"The certificate does not contain the entered name (givenname)."},
    {33263, L"The certificate does not contain the entered name (surname)."},
    {33264, L"OS Windows"},
    {33265, L"Authentication commercial certificate"},
    // Left without a text by the original resources: empty addresses are refused too.
    {33267, L"Address (Street and number, city, postal code) must be filled out completely."},
    {33268, L"Selected key usage is unsupported.\nDo you want to continue creating your request?"},
    {33269, L"The applicant declares that the personal documents submitted to check identification for the issue of a "
            L"current certificate to which he is requesting the issue of a renewal certificate are current and valid."},
    {33271, L"Quorel-eID"},
    {33272, L"Request for Quorel-eID (qualified and identity certificates)"},
    {33273, L"Renew Quorel-eID certificates"},
    {33274, L"Recapitulation of items of the request to obtain Quorel-eIS certificates"},
    {33275, L"Identity certificate"},
    {33276, L"Request for identity certificate"},
    {33277, L"Identity certificate renewal request"},
    {33278, L"Recapitulation of items of the request to obtain commercial identity certificate"},
    {33289, L"Item '%s' must not contain a line break."},
    {33290, L"Title before the name"},
    {33291, L"Title after the name"},
    {33500,
     L"\n\nIf you are generating the key on a chip card, please ensure\n1. the reader is connected and functional\n2. "
     L"the card is inserted and the PIN entered\n3. there is room on the card to store another key"},
    {33501, L"Sending the renewal request to the registration server..."},

    // The application title.
    {57344, L"Jex Ulvent"},

    // Prompts of the frame's standard commands ("status text\ntooltip").
    {57664, L"Display program information and version\nAbout"},
    {57665, L"Quit the application\nExit"},
    {57670, L"Display help for the current page\nHelp"},
};

// Checks every neighbouring pair, so a single scan proves both the order and that no id repeats.
constexpr bool IsSorted()
{
    // Starting at 1 compares each entry with the one before it; a table of zero or one entries
    // counts as sorted.
    for (std::size_t i = 1; i < std::size(kStrings); ++i) {
        // >= rather than > makes a duplicate id fail as well as a misplaced one.
        if (kStrings[i - 1].id >= kStrings[i].id)
            return false;
    }
    return true;
}

}  // namespace

const wchar_t* FindStringResource(unsigned id)
{
    // The check runs at compile time, so adding an entry out of order or with a duplicate id stops
    // the build instead of making lookups miss.
    static_assert(IsSorted(), "string table must be sorted by id without duplicates");
    const auto* end = std::end(kStrings);
    // lower_bound depends on the sorting checked above and returns the first entry whose id is not
    // less than the one asked for.
    const auto* it =
        std::lower_bound(std::begin(kStrings), end, id, [](const StringEntry& e, unsigned v) { return e.id < v; });
    // The entry found may be a later id. For example, 33032 lands on 33034, so a number absent
    // from the table returns nullptr rather than a neighbour's text.
    if (it == end || it->id != id)
        return nullptr;
    return it->text;
}
