import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Base64;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

// Answers each case line "op TAB flags TAB pattern TAB subject TAB replacement" (texts in base64
// of UTF-8) with java.util.regex, whose syntax ICU's follows. Positions are UTF-16 units.
//   all:     "s,e s,e;s,e s,e" (group 0..n of each match, -1,-1 for a group that took no part)
//   split:   "count:piece,piece" (pieces in base64; trailing empty pieces dropped)
//   replace: the result in base64
public class RegexOracle {
    static String decode(String s) {
        return new String(Base64.getDecoder().decode(s), StandardCharsets.UTF_8);
    }

    static String encode(String s) {
        return Base64.getEncoder().encodeToString(s.getBytes(StandardCharsets.UTF_8));
    }

    public static void main(String[] args) throws Exception {
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        String line;
        while ((line = in.readLine()) != null) {
            String[] f = line.split("\t", -1);
            int flags = Integer.parseInt(f[1]);
            if ((flags & Pattern.CASE_INSENSITIVE) != 0)
                flags |= Pattern.UNICODE_CASE;
            Pattern p = Pattern.compile(decode(f[2]), flags);
            String subject = decode(f[3]);
            StringBuilder out = new StringBuilder();
            switch (f[0]) {
            case "all": {
                Matcher m = p.matcher(subject);
                List<String> matches = new ArrayList<>();
                while (m.find()) {
                    List<String> groups = new ArrayList<>();
                    for (int g = 0; g <= m.groupCount(); ++g)
                        groups.add(m.start(g) + "," + m.end(g));
                    matches.add(String.join(" ", groups));
                }
                out.append(String.join(";", matches));
                break;
            }
            case "split": {
                String[] pieces = p.split(subject);
                List<String> encoded = new ArrayList<>();
                for (String piece : pieces)
                    encoded.add(encode(piece));
                out.append(pieces.length).append(':').append(String.join(",", encoded));
                break;
            }
            case "replace":
                out.append(encode(p.matcher(subject).replaceAll(decode(f[4]))));
                break;
            default:
                throw new IllegalArgumentException(f[0]);
            }
            System.out.println(out);
        }
    }
}
